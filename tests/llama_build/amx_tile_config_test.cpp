// The AMX tile configuration that ggml's matmul builds on the stack must reach
// ldtilecfg whole. The function below is ggml's ggml_tile_config_init
// (ggml-cpu/amx/mmq.cpp) with the same layout and stores, compiled with the
// options that cmake/llama_cpp.cmake gives ggml's AMX sources.
//
// The test needs no AMX: it never asks the kernel for the tile data state, so
// ldtilecfg traps (#UD without AMX, #NM with it) and the SIGILL handler reads
// the 64 bytes the instruction was given from its decoded memory operand. On
// a CPU and kernel that let the instruction run, sttilecfg reads the
// configuration back instead.
#include <gtest/gtest.h>

#include <immintrin.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>

namespace {

struct tile_config_t {
    uint8_t palette_id = 0;
    uint8_t start_row = 0;
    uint8_t reserved_0[14] = {0};
    uint16_t colsb[16] = {0};
    uint8_t rows[16] = {0};
};
static_assert(sizeof(tile_config_t) == 64, "ldtilecfg reads 64 bytes");

__attribute__((noinline)) void ggml_tile_config_init() {
    static thread_local bool done = false;
    if (done) return;

    alignas(64) tile_config_t tc = {};
    tc.palette_id = 1;
    tc.start_row = 0;
    tc.rows[0] = 8;   tc.colsb[0] = 64;
    tc.rows[1] = 8;   tc.colsb[1] = 64;
    tc.rows[2] = 16;  tc.colsb[2] = 32;
    tc.rows[3] = 16;  tc.colsb[3] = 32;
    tc.rows[4] = 16;  tc.colsb[4] = 64;
    tc.rows[5] = 16;  tc.colsb[5] = 64;
    tc.rows[6] = 16;  tc.colsb[6] = 64;
    tc.rows[7] = 16;  tc.colsb[7] = 64;

    _tile_loadconfig(&tc);
    done = true;
}

sigjmp_buf g_trap;
unsigned char g_seen[64];
bool g_decoded = false;

// General register number (ModRM/SIB encoding, REX-extended) to its value.
uint64_t reg(const mcontext_t& m, unsigned n) {
    static const int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                  REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    return static_cast<uint64_t>(m.gregs[kGreg[n & 15]]);
}

// Address of the memory operand of the ldtilecfg at `ip` (VEX.128.NP.0F38.W0
// 49 /0), or 0 when the bytes are not that instruction.
uint64_t ldtilecfg_operand(const unsigned char* ip, const mcontext_t& m) {
    if (ip[0] != 0xC4 || (ip[1] & 0x1F) != 0x02 || ip[2] != 0x78 || ip[3] != 0x49) return 0;
    const unsigned rex_x = (ip[1] & 0x40) ? 0 : 8, rex_b = (ip[1] & 0x20) ? 0 : 8;
    const unsigned modrm = ip[4], mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3 || ((modrm >> 3) & 7) != 0) return 0;
    const unsigned char* p = ip + 5;
    uint64_t address = 0;
    bool disp32 = mod == 2;
    if (rm == 4) {
        const unsigned sib = *p++;
        const unsigned index = ((sib >> 3) & 7) | rex_x, base = sib & 7;
        if (base == 5 && mod == 0) {
            disp32 = true;
        } else {
            address = reg(m, base | rex_b);
        }
        if (index != 4) address += reg(m, index) << (sib >> 6);
    } else if (rm == 5 && mod == 0) {
        int32_t d;
        std::memcpy(&d, p, 4);
        return reinterpret_cast<uint64_t>(p + 4) + static_cast<int64_t>(d);
    } else {
        address = reg(m, rm | rex_b);
    }
    if (mod == 1) address += static_cast<int64_t>(static_cast<int8_t>(*p));
    if (disp32) {
        int32_t d;
        std::memcpy(&d, p, 4);
        address += static_cast<int64_t>(d);
    }
    return address;
}

void on_trap(int, siginfo_t*, void* context) {
    const mcontext_t& m = static_cast<ucontext_t*>(context)->uc_mcontext;
    const uint64_t operand = ldtilecfg_operand(reinterpret_cast<const unsigned char*>(m.gregs[REG_RIP]), m);
    g_decoded = operand != 0;
    if (g_decoded) std::memcpy(g_seen, reinterpret_cast<const void*>(operand), sizeof(g_seen));
    siglongjmp(g_trap, 1);
}

TEST(AmxTileConfig, LdtilecfgReceivesTheRowsAndColumnSizes) {
    struct sigaction action{}, old_ill{}, old_segv{};
    action.sa_sigaction = on_trap;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGILL, &action, &old_ill), 0);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &old_segv), 0);

    bool trapped = true;
    if (sigsetjmp(g_trap, 1) == 0) {
        ggml_tile_config_init();
        trapped = false;
    }
    sigaction(SIGILL, &old_ill, nullptr);
    sigaction(SIGSEGV, &old_segv, nullptr);

    if (trapped) {
        ASSERT_TRUE(g_decoded) << "a fault other than ldtilecfg";
    } else {
        // The instruction ran: read the loaded configuration back.
        alignas(64) unsigned char loaded[64] = {};
        _tile_storeconfig(loaded);
        _tile_release();
        std::memcpy(g_seen, loaded, sizeof(g_seen));
    }

    tile_config_t seen;
    std::memcpy(&seen, g_seen, sizeof(seen));
    EXPECT_EQ(seen.palette_id, 1);
    const uint8_t rows[8] = {8, 8, 16, 16, 16, 16, 16, 16};
    const uint16_t colsb[8] = {64, 64, 32, 32, 64, 64, 64, 64};
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(seen.rows[t], rows[t]) << "tile " << t;
        EXPECT_EQ(seen.colsb[t], colsb[t]) << "tile " << t;
    }
}

}  // namespace
