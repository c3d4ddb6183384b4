# Shared settings of the scripts; sourced, not run.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
export CXX=clang++-16
export CC=clang-16

# Compiles a meson build directory, showing compiler messages but not ninja's progress lines.
compile() {
    "$VENV/bin/meson" compile -C "$1" | { grep -vE '^\[[0-9]+/[0-9]+\] ' || true; }
}
