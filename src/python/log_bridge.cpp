#include "python/log_bridge.h"

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "core/log.h"
#include "python/ref.h"

namespace vorn::py {
namespace {

// The children of "vorn_core", one per component that logs; index 0 is "vorn_core" itself, for
// any other target.
constexpr std::array<std::string_view, 5> COMPONENTS = {"", "cloud", "manager", "session",
                                                        "telemetry"};
constexpr int NO_LEVEL = -1;
// How long the exit handler waits for records being written on other threads.
constexpr auto EXIT_GRACE = std::chrono::seconds(5);

struct Bridge {
    // Strong references for the life of the process.
    std::array<PyObject*, COMPONENTS.size()> loggers{};
    // Per logger, the most detailed log::Level it lets through (NO_LEVEL: none), so that a record
    // nobody wants costs no interpreter lock.
    std::array<std::atomic<int>, COMPONENTS.size()> thresholds{};
    std::mutex mutex;
    std::condition_variable idle;
    int writing = 0;
    bool closed = false;
};

// Never freed: threads of objects that outlive the module may still log until the process ends.
Bridge* bridge = nullptr;

std::size_t component_of(std::string_view target) {
    constexpr std::string_view PREFIX = "vorn::";
    if (!target.starts_with(PREFIX)) return 0;
    target.remove_prefix(PREFIX.size());
    target = target.substr(0, target.find("::"));
    const auto* found = std::find(COMPONENTS.begin() + 1, COMPONENTS.end(), target);
    return found == COMPONENTS.end() ? 0 : static_cast<std::size_t>(found - COMPONENTS.begin());
}

int python_level(int level) {
    switch (static_cast<log::Level>(level)) {
        case log::Level::Error:
            return 40;
        case log::Level::Warn:
            return 30;
        case log::Level::Info:
            return 20;
        case log::Level::Debug:
            return 10;
        case log::Level::Trace:
            return 5;
    }
    return 0;
}

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Hands one record to its logger; the interpreter lock is held.
void call_logger(std::size_t at, log::Level level, std::string_view message) {
    // The thread may hold the lock with an exception of its own pending.
    const PendingErrorAside aside;
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    Ref done =
        text ? Ref::steal(PyObject_CallMethod(bridge->loggers[at], "log", "iO",
                                              python_level(static_cast<int>(level)), text.get()))
             : Ref();
    // logging reports its handlers' failures itself; nothing more can be done with one here.
    if (!done) PyErr_Clear();
}

// Runs on whichever thread logs. Takes the interpreter lock only for a record a logger wants.
void forward(log::Level level, std::string_view target, std::string_view message) {
    const std::size_t at = component_of(target);
    if (static_cast<int>(level) > bridge->thresholds[at].load()) return;
    {
        std::lock_guard lock(bridge->mutex);
        if (bridge->closed) return;
        ++bridge->writing;
    }
    if (!finalizing()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        call_logger(at, level, message);
        PyGILState_Release(gil);
    }
    std::lock_guard lock(bridge->mutex);
    if (--bridge->writing == 0) bridge->idle.notify_all();
}

// Reads each logger's effective level (with the interpreter lock) and installs the sink for the
// most detailed one, or none.
void refresh_thresholds() {
    int most = NO_LEVEL;
    for (std::size_t i = 0; i < COMPONENTS.size(); ++i) {
        int threshold = NO_LEVEL;
        for (int level = static_cast<int>(log::Level::Trace);
             level >= static_cast<int>(log::Level::Error); --level) {
            Ref enabled = Ref::steal(
                PyObject_CallMethod(bridge->loggers[i], "isEnabledFor", "i", python_level(level)));
            const int yes = enabled ? PyObject_IsTrue(enabled.get()) : -1;
            if (yes < 0) PyErr_Clear();
            if (yes > 0) {
                threshold = level;
                break;
            }
        }
        bridge->thresholds[i].store(threshold);
        most = std::max(most, threshold);
    }
    std::lock_guard lock(bridge->mutex);
    if (bridge->closed || most == NO_LEVEL) {
        log::set_sink(nullptr);
    } else {
        log::set_sink(forward, static_cast<log::Level>(most));
    }
}

// Replaces the manager's _clear_cache: logging calls it on every change of a level (setLevel,
// disable, basicConfig, dictConfig), exactly when its own cache of isEnabledFor goes stale.
PyObject* clear_cache_and_refresh(PyObject* original, PyObject* args) {
    Ref done = Ref::steal(PyObject_Call(original, args, nullptr));
    if (done) refresh_thresholds();
    return done.release();
}

// At exit, before the interpreter finalizes: no record may take the interpreter lock after it.
PyObject* close_bridge(PyObject*, PyObject*) {
    {
        std::lock_guard lock(bridge->mutex);
        bridge->closed = true;
    }
    log::set_sink(nullptr);
    // Records under way need the interpreter lock to finish.
    run_unlocked([] {
        std::unique_lock lock(bridge->mutex);
        bridge->idle.wait_for(lock, EXIT_GRACE, [] { return bridge->writing == 0; });
    });
    Py_RETURN_NONE;
}

PyMethodDef clear_cache_def = {"_clear_cache", clear_cache_and_refresh, METH_VARARGS, nullptr};
PyMethodDef close_def = {"_close_vorn_core_logging", close_bridge, METH_NOARGS, nullptr};

bool create_loggers(PyObject* logging) {
    for (std::size_t i = 0; i < COMPONENTS.size(); ++i) {
        const std::string name =
            i == 0 ? std::string("vorn_core") : "vorn_core." + std::string(COMPONENTS[i]);
        bridge->loggers[i] = PyObject_CallMethod(logging, "getLogger", "s", name.c_str());
        if (!bridge->loggers[i]) return false;
    }
    Ref null_handler = Ref::steal(PyObject_CallMethod(logging, "NullHandler", nullptr));
    return null_handler && Ref::steal(PyObject_CallMethod(bridge->loggers[0], "addHandler", "O",
                                                          null_handler.get()));
}

bool hook_level_changes(PyObject* logging) {
    Ref logger_class = Ref::steal(PyObject_GetAttrString(logging, "Logger"));
    Ref manager =
        logger_class ? Ref::steal(PyObject_GetAttrString(logger_class.get(), "manager")) : Ref();
    Ref original =
        manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "_clear_cache")) : Ref();
    // A logging without the hook point still gets records, at the levels set before import.
    if (!original) {
        PyErr_Clear();
        return true;
    }
    Ref hook = Ref::steal(PyCFunction_New(&clear_cache_def, original.get()));
    return hook && PyObject_SetAttrString(manager.get(), "_clear_cache", hook.get()) == 0;
}

bool close_at_exit() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref close = Ref::steal(PyCFunction_New(&close_def, nullptr));
    return atexit && close &&
           Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", close.get()));
}

}  // namespace

bool install_log_bridge() {
    if (bridge) return true;
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    bridge = new Bridge();
    if (!create_loggers(logging.get()) || !hook_level_changes(logging.get()) || !close_at_exit()) {
        return false;
    }
    refresh_thresholds();
    return true;
}

}  // namespace vorn::py
