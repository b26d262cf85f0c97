// Replaces the global allocation functions of the test binary whose one file includes this header: every
// allocation asks TestAllocate, which that file defines (to refuse some on purpose); every release frees.
#pragma once

#include <cstddef>
#include <cstdlib>

void* TestAllocate(std::size_t size);

void* operator new(std::size_t size) { return TestAllocate(size); }
void* operator new[](std::size_t size) { return TestAllocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
