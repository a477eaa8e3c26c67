// Candidates that fail their load checks: the error line each one gets, that
// the scan goes on, and what a lookup of a failed plugin reports.
#include <ostream>
#include <string>
#include <vector>

#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

// One library that must be refused. The test copies variant to file under the root and expects the
// error line "plugin <path> rejected: <reason>".
struct Rejected {
    const char* variant;  // nullptr: a text file, not a library
    const char* file;
    const char* reason;
};

// The ABI rows sit on both sides of the runtime's 4, so a check that refused only older plugins,
// or only newer ones, would fail here.
const Rejected kRejected[] = {
    {"abi3", "libkavio_plugin_abi3.so", "plugin ABI 3 does not match runtime ABI 4"},
    {"abi5", "libkavio_plugin_abi5.so", "plugin ABI 5 does not match runtime ABI 4"},
    {"no_abi_export", "libkavio_plugin_no_abi.so", "plugin lacks kavio_plugin_abi_version()"},
    {"no_id_export", "libkavio_plugin_no_id.so", "plugin lacks kavio_plugin_id()"},
    {"no_open_export", "libkavio_plugin_no_open.so", "plugin lacks kavio_plugin_open()"},
    {"empty_id", "libkavio_plugin_empty_id.so", "kavio_plugin_id() returned an empty id"},
    {"null_id", "libkavio_plugin_null_id.so", "kavio_plugin_id() returned an empty id"},
};

using PluginHostRejection = PluginHostTest;

TEST_F(PluginHostRejection, EachBadCandidateIsLoggedAndTheOthersLoad) {
    for (const Rejected& r : kRejected) root.add(r.variant, r.file);
    root.add("a", "libkavio_plugin_a.so");
    // Covers the subdirectory layout. The plugin is listed as "b", so the id of a loaded plugin
    // comes from its library and not from the directory "sub".
    root.add("b", "sub/libkavio_plugin.so");
    init_with_root();

    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
    for (const Rejected& r : kRejected) {
        const std::string path = (root.path() / r.file).string();
        EXPECT_TRUE(has_message(KAVIO_LOG_ERROR, "plugin " + path + " rejected: " + r.reason))
            << r.file << "\n"
            << captured_text();
    }
    // The counts follow from the files above: a and b load, and the seven rows of kRejected do
    // not. A new row changes the expected number.
    EXPECT_TRUE(has_message(KAVIO_LOG_TRACE, "plugin scan complete: 2 loaded, 7 rejected"));
    for (const Rejected& r : kRejected) {
        // Reading a candidate's exports means loading it, so a rejected library has to be closed
        // again.
        EXPECT_FALSE(file_is_loaded(root.path() / r.file)) << r.file;
    }
    // Load checks never open a package, not even of the good plugins.
    EXPECT_EQ(count_message("a: open") + count_message("b: open"), 0);
}

TEST_F(PluginHostRejection, FileTheLoaderRefusesIsRejected) {
    root.add_text("libkavio_plugin_junk.so", "not a library\n");
    init_with_root();

    const std::string head = "plugin " + (root.path() / "libkavio_plugin_junk.so").string() +
                             " rejected: dlopen failed: ";
    bool found = false;
    for (const LogLine& line : captured_lines()) {
        // The loader's own wording differs between systems, so the line only has to start with
        // head (rfind from position 0 matches nowhere else) and carry some text after it.
        found |= line.level == KAVIO_LOG_ERROR && line.message.rfind(head, 0) == 0 &&
                 line.message.size() > head.size();
    }
    EXPECT_TRUE(found) << captured_text();
    EXPECT_TRUE(listed_ids().empty());
}

struct Lookup {
    const char* name;
    const char* id;
    int32_t status;
    const char* detail;  // after "llm.create: "
};

void PrintTo(const Lookup& c, std::ostream* os) { *os << c.name; }

// Failed candidates are remembered by subdirectory name or whole file name. "broken" and
// "libkavio_plugin_abi5.so" therefore get this text, while "abi5", the id inside that library,
// counts as unknown.
const char* const kFailed = "the plugin exists but failed to load (see log)";
const char* const kUnknown = "no plugin with this id is registered";

// Root: a rejected subdirectory "broken", a rejected file
// libkavio_plugin_abi5.so, and the good plugin a.
const Lookup kLookups[] = {
    {"RejectedSubdirectoryName", "broken", KAVIO_ERROR_PLUGIN_LOAD, kFailed},
    {"RejectedFileName", "libkavio_plugin_abi5.so", KAVIO_ERROR_PLUGIN_LOAD, kFailed},
    {"IdOfTheRejectedFile", "abi5", KAVIO_ERROR_INVALID_PLUGIN, kUnknown},
    {"PartOfTheFileName", "abi5.so", KAVIO_ERROR_INVALID_PLUGIN, kUnknown},
    {"UnknownId", "nothing", KAVIO_ERROR_INVALID_PLUGIN, kUnknown},
};

class PluginHostFailedLookup : public PluginHostTest, public ::testing::WithParamInterface<Lookup> {
   protected:
    void SetUp() override {
        // The base step comes first because it unsets the plugin path and starts the capture; init
        // comes last because the scan sees only files already in place.
        PluginHostTest::SetUp();
        root.add("abi3", "broken/libkavio_plugin.so");
        root.add("abi5", "libkavio_plugin_abi5.so");
        root.add("a", "libkavio_plugin_a.so");
        init_with_root();
    }
};

TEST_P(PluginHostFailedLookup, ReportsFailedOrUnknown) {
    const Lookup& lookup = GetParam();
    kavio_LLM* handle = nullptr;
    EXPECT_EQ(create_llm(lookup.id, &handle), lookup.status);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(std::string(kavio_last_error_message()), std::string("llm.create: ") + lookup.detail);

    // Asks again through a second entry point: status and detail must agree with the create call,
    // and only the prefix differs.
    EXPECT_EQ(modalities_status(lookup.id), lookup.status);
    EXPECT_EQ(std::string(kavio_last_error_message()),
              std::string("runtime.plugin_modalities: ") + lookup.detail);
}

TEST_P(PluginHostFailedLookup, RejectedNamesAreForgottenAtDeinit) {
    ASSERT_EQ(kavio_deinit(), KAVIO_OK);
    // Expects the same status for all rows, including those that reported a load failure before
    // deinit.
    EXPECT_EQ(modalities_status(GetParam().id), KAVIO_ERROR_INVALID_PLUGIN);
}

INSTANTIATE_TEST_SUITE_P(Ids, PluginHostFailedLookup, ::testing::ValuesIn(kLookups),
                         [](const ::testing::TestParamInfo<Lookup>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace plugin_host
