// The library's callbacks for libpulse, a C library: an exception must not unwind through its frames
// (it would end the program), so each callback the library hands it is guarded.
#pragma once

#include <cstddef>
#include <tuple>

namespace pelvaro::audio {

// `Guarded<Callback, Failed>::Call` calls `Callback` with its arguments; when it throws, `Failed` is
// called instead with the callback's user data, which libpulse passes last. `Failed` turns the
// exception into something the library copes with (a dropped connection, an ended capture); it must
// not throw itself.
template <auto Callback, auto Failed>
struct Guarded;

template <class... Args, void (*Callback)(Args...), void (*Failed)(void*) noexcept>
struct Guarded<Callback, Failed> {
    static void Call(Args... args) noexcept {
        try {
            Callback(args...);
        } catch (...) {
            Failed(std::get<sizeof...(Args) - 1>(std::tie(args...)));
        }
    }
};

}  // namespace pelvaro::audio
