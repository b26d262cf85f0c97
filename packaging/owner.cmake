# What the package's real owner has to fill in before publishing it. The project has neither a web host
# nor a maintainer's address of its own yet, so these are placeholders; everything in the package that
# names them is made from here: the control fields, the Debian changelog and copyright, the AppStream data.
# Each can also be given when configuring, e.g. -DPELVARO_MAINTAINER="Name <address>".
set(PELVARO_MAINTAINER "Seed 7c8168f5 maintainers <maintainers@users.noreply.c-seed-7c8168f5.example>"
    CACHE STRING "Maintainer of the Debian package, as: Name <address>")
set(PELVARO_HOMEPAGE "https://pelvaro.invalid/" CACHE STRING "The project's home page")
set(PELVARO_SCREENSHOT_URL "${PELVARO_HOMEPAGE}docs/screenshot.png" CACHE STRING
    "Web address of the README's screenshot, for the AppStream data")
