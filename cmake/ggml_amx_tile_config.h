/* Force-included (g++ -include) into ggml-cpu's AMX matmul source when the
 * compiler is GCC; see cmake/llama_cpp.cmake.
 *
 * GCC's <amxtileintrin.h> (12.x at least) implements _tile_loadconfig as
 *     asm volatile ("ldtilecfg %X0" :: "m" (*(const void **) config));
 * which tells the optimiser that the instruction reads only the first 8 bytes
 * of the 64-byte tile configuration. The dead-store passes then drop the
 * stores of the column sizes (bytes 16..47) and row counts (bytes 48..63) of
 * a configuration built on the stack, keeping only the zeroing and the palette
 * byte; the tile loads that follow fault (SIGSEGV/SIGILL) or compute garbage.
 * Which optimisation levels lose the stores depends on the surrounding code:
 * for ggml's kernel it is -O3 and -Os, for a small function every level from
 * -O1 up.
 *
 * The definitions below declare the whole 64 bytes as the operand, which is
 * what the instructions really read and write, so no optimisation level can
 * remove the stores. Clang implements the intrinsics as builtins and is not
 * affected; this file is only used with GCC. */
#ifndef KAVIO_GGML_AMX_TILE_CONFIG_H
#define KAVIO_GGML_AMX_TILE_CONFIG_H

#if defined(__x86_64__) && defined(__cplusplus)
#include <immintrin.h>

#undef _tile_loadconfig
#define _tile_loadconfig(config) \
    __asm__ volatile("ldtilecfg\t%X0" ::"m"(*(const unsigned char(*)[64])(config)))

#undef _tile_storeconfig
#define _tile_storeconfig(config) \
    __asm__ volatile("sttilecfg\t%X0" : "=m"(*(unsigned char(*)[64])(config)))
#endif

#endif
