# Shared settings of the scripts; sourced, not run.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
export CXX=clang++-16
export CC=clang-16

# The ASan+UBSan build of scripts/sanitize and scripts/fuzz.
SANITIZE_BUILD="$ROOT/build/sanitize"
# The fuzz targets, built in SANITIZE_BUILD under tests/fuzz/.
FUZZ_TARGETS=(container_fuzz documents_fuzz filter_fuzz response_text_fuzz saved_index_fuzz
    service_answers_fuzz)

# Compiles a meson build directory (then optional target names), showing compiler messages but
# not ninja's progress lines.
compile() {
    "$VENV/bin/meson" compile -C "$@" | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }
}

# Configures SANITIZE_BUILD: module, C++ tests and fuzz targets with ASan and UBSan.
setup_sanitize_build() {
    # The module is loaded into an interpreter built without ASan, so every part uses the shared
    # runtime, preloaded by scripts/sanitize; lundef off because a shared object leaves its symbols
    # to it. The fuzz targets make every object instrumented for libFuzzer's coverage (outside
    # them the ASan runtime's empty callbacks receive it), so that one build serves both.
    local options=(
        -Dtests=true -Dfuzz=true -Dwerror=true -Dbuildtype=debugoptimized
        -Db_sanitize=address,undefined -Db_lundef=false
        "-Dcpp_args=-fno-sanitize-recover=all -fno-omit-frame-pointer"
        -Dcpp_link_args=-shared-libasan
    )
    if [[ -f "$SANITIZE_BUILD/build.ninja" ]] &&
        ! grep -q -- '-fsanitize=fuzzer-no-link' "$SANITIZE_BUILD/build.ninja"; then
        # Configured before the fuzz targets joined this build: meson cannot add the option to it.
        rm -rf "$SANITIZE_BUILD"
    fi
    if [[ ! -f "$SANITIZE_BUILD/build.ninja" ]]; then
        "$VENV/bin/meson" setup "$SANITIZE_BUILD" "$ROOT" "${options[@]}" >/dev/null
    fi
}

# Exports what binaries of SANITIZE_BUILD need at run time: the shared ASan runtime (its path in
# ASAN_RUNTIME) on the library path, and UBSan reports that stop the program with a stack.
sanitizer_environment() {
    ASAN_RUNTIME=$($CXX -print-file-name=libclang_rt.asan-x86_64.so)
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    local runtime_dir
    runtime_dir=$(dirname "$ASAN_RUNTIME")
    export LD_LIBRARY_PATH="$runtime_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
}
