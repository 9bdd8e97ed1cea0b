// Start-up: assembles the application and hands the main thread to its event loop.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kel {

// Builds the application in its fixed order and runs it; the process ends inside.
[[noreturn]] void run(int argc, char** argv);

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// Runs `job` on a thread of its own with a stack of `stack_size` bytes and waits for it. The
// error is the reason the thread could not be made (an OS error text); an exception that
// escapes `job` is rethrown here.
std::expected<void, std::string> run_on_own_thread(std::size_t stack_size, std::function<void()> job);

}  // namespace kel
