// The runtime behind a Python object that talks to the service, and the blocking call into it.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <utility>

#include "net/runtime.h"
#include "python/ref.h"

namespace vorn::py {

/// A new runtime with one worker thread per core, or none with RuntimeError "Failed to create
/// runtime: …" set.
std::unique_ptr<net::Runtime> create_runtime();

/// Sets RuntimeError for a call on a runtime created before this process was forked, whose
/// threads are gone; `class_name` names the object's class.
void raise_forked(const char* class_name);

/// Runs `task` on `runtime` to its end with the interpreter lock released, so that other Python
/// threads run meanwhile. Returns none with RuntimeError set when the runtime cannot run here
/// (in a forked child). An exception that ends the task propagates (guarded() maps it).
template <class T>
std::optional<T> block_on_unlocked(net::Runtime& runtime, net::Task<T> task,
                                   const char* class_name) {
    if (runtime.forked()) {
        raise_forked(class_name);
        return std::nullopt;
    }
    return run_unlocked([&] { return std::optional<T>(runtime.block_on(std::move(task))); });
}

}  // namespace vorn::py
