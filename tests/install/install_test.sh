#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and uses it the way a user does:
# builds examples/generate.c against it with find_package and with pkg-config,
# and runs those programs and the installed kavio command in a clean
# environment (no LD_LIBRARY_PATH, no KAVIO_PLUGIN_PATH) on the oracle model.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR ORACLE_MODEL EXPECTED_TEXT
set -euo pipefail

cmake=$1 build=$2 source=$3 work=$4 model=$5 expected=$6
prefix=$work/prefix

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

# The layout.
for path in lib/libkavio.so lib/libkavio.so.0 include/kavio/kavio.h include/kavio/plugin.h bin/kavio bin/kavio-rpc-server \
            lib/llama_cpp/libkavio_plugin.so lib/cmake/kavio/kavioConfig.cmake \
            lib/cmake/kavio/kavioConfigVersion.cmake lib/pkgconfig/kavio.pc; do
  [[ -e $prefix/$path ]] || fail "$path is not installed"
done
[[ -L $prefix/lib/libkavio.so.0 ]] || fail "lib/libkavio.so.0 is not the SONAME link"

# Every installed ELF file resolves its libraries without the build tree or
# environment variables: nothing missing, nothing from the build directory
# (other than the prefix itself, which the test keeps in the build directory).
while IFS= read -r -d '' file; do
  if ! head -c 4 "$file" | grep -q $'\x7fELF'; then continue; fi
  deps=$(env -i PATH=/usr/bin:/bin ldd "$file" 2>&1) || fail "ldd $file: $deps"
  if grep -q "not found" <<<"$deps"; then fail "$file: unresolved libraries:"$'\n'"$deps"; fi
  while read -r library; do
    if [[ $library == "$build"/* && $library != "$prefix"/* ]]; then
      fail "$file loads $library from the build tree"
    fi
  done < <(awk '$2 == "=>" { print $3 }' <<<"$deps")
done < <(find "$prefix" -type f -print0)

# Runs a program in a clean environment; its stdout must be the oracle's
# continuation of "Hello" and a newline.
check_output() {
  local what=$1
  shift
  local out
  out=$(env -i PATH=/usr/bin:/bin "$@" 2>"$work/stderr.log") ||
    fail "$what exited with $?: $(cat "$work/stderr.log")"
  [[ $out == "$expected" ]] || fail "$what printed '$out', expected '$expected'"
  echo "ok: $what"
}

# find_package(kavio) from a separate project.
"$cmake" -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DKAVIO_EXAMPLE_SOURCE="$source/examples/generate.c" >"$work/consumer.log"
"$cmake" --build "$work/consumer" >>"$work/consumer.log"
check_output "find_package build" "$work/consumer/generate" "$model" Hello

# pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046  # the flags are meant to split
cc -std=c11 "$source/examples/generate.c" -o "$work/generate-pc" $(pkg-config --cflags --libs kavio) \
  -Wl,-rpath,"$(pkg-config --variable=libdir kavio)"
unset PKG_CONFIG_PATH
check_output "pkg-config build" "$work/generate-pc" "$model" Hello

# The installed command, also after moving the whole prefix elsewhere.
check_output "installed kavio" "$prefix/bin/kavio" generate -m "$model" -p Hello
mv "$prefix" "$work/moved"
check_output "moved kavio" "$work/moved/bin/kavio" generate -m "$model" -p Hello

rm -rf "$work"
echo "PASS"
