// Which files of a plugin root become plugins, and what a scan that cannot
// read its root does.
#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "linked_plugins.hpp"
#include "plugin_host_test.hpp"

namespace plugin_host {
namespace {

namespace fs = std::filesystem;

// One thing to put into the plugin root before the scan. The relative path is taken from the root,
// and the variant picks the test plugin to place; it stays empty for text files and broken links,
// which need no library.
struct Entry {
    enum class Kind { plugin, text, broken_link, file_link, directory_link };
    Kind kind;
    std::string relative;
    std::string variant;
};

Entry plugin(const std::string& variant, const std::string& relative) {
    return {Entry::Kind::plugin, relative, variant};
}
Entry text(const std::string& relative) { return {Entry::Kind::text, relative, ""}; }
Entry broken_link(const std::string& relative) { return {Entry::Kind::broken_link, relative, ""}; }
// A link in the root to a plugin file that lives outside it.
Entry file_link(const std::string& variant, const std::string& relative) {
    return {Entry::Kind::file_link, relative, variant};
}
// A link in the root to a directory outside it that holds libkavio_plugin.so.
Entry directory_link(const std::string& variant, const std::string& relative) {
    return {Entry::Kind::directory_link, relative, variant};
}

// Creates the entry on disk. For the two link kinds the target is first made outside the root, so
// the scan can reach it only through the link.
void lay_out(PluginRoot& root, const Entry& entry) {
    switch (entry.kind) {
        case Entry::Kind::plugin:
            root.add(entry.variant, entry.relative);
            break;
        case Entry::Kind::text:
            root.add_text(entry.relative, "not a library\n");
            break;
        case Entry::Kind::broken_link:
            // Nothing is created at this target, so the link dangles.
            root.add_symlink(entry.relative, root.outside() / "nothing here");
            break;
        case Entry::Kind::file_link:
            // The target is named a.so for variant a, which does not match the plugin pattern;
            // only the link's own name makes it a candidate.
            root.add_symlink(entry.relative,
                             root.add_outside(entry.variant, entry.variant + ".so"));
            break;
        case Entry::Kind::directory_link: {
            // The link goes to the directory holding the file, so the scan meets it as
            // linked/libkavio_plugin.so, like a real subdirectory.
            const fs::path file = root.add_outside(entry.variant, "dir/libkavio_plugin.so");
            root.add_symlink(entry.relative, file.parent_path());
            break;
        }
    }
}

struct Layout {
    const char* name;
    std::vector<Entry> entries;
    // In the order the runtime must list them.
    std::vector<std::string> ids;
    // Candidates the loader refused. Files ignored for their name or place are not counted.
    int rejected;
};

void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }

std::string layout_name(const ::testing::TestParamInfo<Layout>& info) { return info.param.name; }

// Two naming rules are covered. Directly in the root a plugin needs a suffix after
// libkavio_plugin_ and the exact extension .so; one directory down it must have the bare name
// libkavio_plugin.so, whatever the directory is called. In IdsInByteOrder the id Z comes before a
// and b because uppercase letters have smaller byte values, whatever order the files are visited
// in.
const Layout kLayouts[] = {
    {"RootFilesLoad",
     {plugin("a", "libkavio_plugin_a.so"), plugin("b", "libkavio_plugin_b.so")},
     {"a", "b"},
     0},
    {"BareNameInRootIgnored", {plugin("a", "libkavio_plugin.so")}, {}, 0},
    {"OtherExtensionsIgnored",
     {plugin("a", "libkavio_plugin_a.so.1"), plugin("b", "libkavio_plugin_b.SO")},
     {},
     0},
    {"OtherPrefixesIgnored",
     {plugin("a", "libkavio_pluginx.so"), plugin("a", "plugin_a.so"),
      plugin("b", "libkavio_plugin_b.so")},
     {"b"},
     0},
    // Named like a plugin: a candidate, which the loader then refuses.
    {"NonLibraryNamedAsPlugin", {text("libkavio_plugin_junk.so")}, {}, 1},
    {"UnrelatedFilesIgnored", {text("README"), text("libkavio_plugin_notes.txt")}, {}, 0},
    {"SubdirectoryOfAnyName", {plugin("a", "any name at all/libkavio_plugin.so")}, {"a"}, 0},
    {"SubdirectoryNeedsTheBareName", {plugin("a", "sub/libkavio_plugin_a.so")}, {}, 0},
    {"SubdirectoryWithoutPlugin", {text("sub/notes.txt")}, {}, 0},
    {"TwoLevelsDownUnseen", {plugin("a", "outer/inner/libkavio_plugin.so")}, {}, 0},
    {"BrokenLinksSkipped",
     {broken_link("libkavio_plugin_gone.so"), broken_link("gone"),
      plugin("b", "libkavio_plugin_b.so")},
     {"b"},
     0},
    {"LinkedFileFollowed", {file_link("a", "libkavio_plugin_a.so")}, {"a"}, 0},
    {"LinkedDirectoryFollowed", {directory_link("b", "linked")}, {"b"}, 0},
    {"IdsInByteOrder",
     {plugin("b", "libkavio_plugin_b.so"), plugin("upper_z", "libkavio_plugin_z.so"),
      plugin("a", "first/libkavio_plugin.so")},
     {"Z", "a", "b"},
     0},
    {"EmptyRoot", {}, {}, 0},
};

class PluginHostLayout : public PluginHostTest, public ::testing::WithParamInterface<Layout> {};

TEST_P(PluginHostLayout, FindsExactlyThePluginFiles) {
    const Layout& layout = GetParam();
    for (const Entry& entry : layout.entries) lay_out(root, entry);
    init_with_root();
    // Comparing vectors checks the order as well as the set of ids.
    EXPECT_EQ(listed_ids(), layout.ids);
    // The totals tell an ignored file from a refused one, which the id list cannot: the junk
    // library must give "0 loaded, 1 rejected", the unrelated files "0 loaded, 0 rejected".
    EXPECT_TRUE(has_message(KAVIO_LOG_TRACE,
                            "plugin scan complete: " + std::to_string(layout.ids.size()) +
                                " loaded, " + std::to_string(layout.rejected) + " rejected"))
        << captured_text();
}

INSTANTIATE_TEST_SUITE_P(Layouts, PluginHostLayout, ::testing::ValuesIn(kLayouts), layout_name);

using PluginHostDiscovery = PluginHostTest;

// Both libraries report the id dup but have different version texts, so the version reveals which
// one was kept.
TEST_F(PluginHostDiscovery, SameIdTwiceKeepsTheFileVisitedLast) {
    const fs::path one = root.add("dup_first", "libkavio_plugin_one.so");
    const fs::path two = root.add("dup_second", "libkavio_plugin_two.so");
    // The scan visits entries in listing order, so ask the listing.
    fs::path last;
    // The order of a directory listing is unspecified, so the expected winner is worked out at run
    // time. Nothing may be added to the root between this loop and init, or the order could
    // change. If the listing ends with libkavio_plugin_one.so, the winner is dup_first.
    for (const fs::directory_entry& entry : fs::directory_iterator(root.path())) {
        last = entry.path();
    }
    const fs::path earlier = last == one ? two : one;
    const std::string winner = last == one ? "dup_first" : "dup_second";

    init_with_root();

    EXPECT_EQ(listed_ids(), std::vector<std::string>{"dup"});
    // The replaced plugin counts neither as loaded nor as rejected.
    EXPECT_TRUE(has_message(KAVIO_LOG_TRACE, "plugin scan complete: 1 loaded, 0 rejected"));
    const char* version = kavio_get_plugin_version("dup");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version), "version of " + winner);
    // Replacing a plugin must also unload its library, not just hide it from the list.
    EXPECT_FALSE(file_is_loaded(earlier));
    EXPECT_TRUE(file_is_loaded(last));
}

// Links in the root whose target cannot be resolved are skipped, each with a
// warning naming it, whatever the error; the plugin beside them loads. Before,
// any error but "no such file" failed the whole scan.
struct Unresolvable {
    const char* name;
    void (*lay_out)(PluginRoot& root);
    // In LoopOfTwo both links are unresolvable, but only the warning for ping is checked.
    const char* entry;  // the link the warning names
    int error;          // errno of resolving it
};

void PrintTo(const Unresolvable& c, std::ostream* os) { *os << c.name; }

const Unresolvable kUnresolvable[] = {
    {"DanglingLink",
     [](PluginRoot& root) { root.add_symlink("libkavio_plugin_gone.so", root.outside() / "nothing"); },
     "libkavio_plugin_gone.so", ENOENT},
    {"LinkThroughAFile",
     [](PluginRoot& root) {
         // This is a regular file, so a path that continues below it fails with ENOTDIR instead of
         // ENOENT.
         root.add_outside("a", "a file");
         root.add_symlink("through", root.outside() / "a file" / "libkavio_plugin.so");
     },
     "through", ENOTDIR},
    {"SelfLoop", [](PluginRoot& root) { root.add_symlink("self", root.path() / "self"); }, "self",
     ELOOP},
    {"LoopOfTwo",
     [](PluginRoot& root) {
         // Resolving ping leads to pong and back again without end, which the system reports as
         // ELOOP.
         root.add_symlink("ping", root.path() / "pong");
         root.add_symlink("pong", root.path() / "ping");
     },
     "ping", ELOOP},
};

class PluginHostUnresolvable : public PluginHostTest,
                               public ::testing::WithParamInterface<Unresolvable> {};

TEST_P(PluginHostUnresolvable, EntryIsSkippedWithAWarning) {
    const Unresolvable& c = GetParam();
    c.lay_out(root);
    root.add("b", "libkavio_plugin_b.so");
    init_with_root();
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"b"});
    // Built from the errno value, so the expected text follows the wording of the platform's C
    // library.
    const std::string because = std::error_code(c.error, std::generic_category()).message();
    EXPECT_TRUE(has_message(KAVIO_LOG_WARN, "plugin root entry " + (root.path() / c.entry).string() +
                                                " skipped: cannot resolve it (" + because + ")"))
        << captured_text();
}

INSTANTIATE_TEST_SUITE_P(Links, PluginHostUnresolvable, ::testing::ValuesIn(kUnresolvable),
                         [](const ::testing::TestParamInfo<Unresolvable>& info) {
                             return std::string(info.param.name);
                         });

class PluginHostUnreadableRoot : public PluginHostTest,
                                 public ::testing::WithParamInterface<const char*> {};

// A failed scan must undo the whole init, including the plugin registered beforehand, and leave
// the runtime ready for another init.
TEST_P(PluginHostUnreadableRoot, InitFailsAndDropsAdoptedPlugins) {
    ASSERT_EQ(kavio_register_plugin(&linked::id_x, &linked::open_first), KAVIO_OK);
    root.add_text("a file", "not a directory\n");
    // A valid plugin beside the bad path. It must not appear after the failed init, and it proves
    // the later one works.
    root.add("a", "libkavio_plugin_a.so");
    // Points the search path at something inside the root: either a name that does not exist or
    // the text file made above.
    setenv("KAVIO_PLUGIN_PATH", (root.path() / GetParam()).c_str(), 1);

    EXPECT_EQ(kavio_init(), KAVIO_ERROR_UNKNOWN);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The rest of the message is left open.
    EXPECT_EQ(std::string(kavio_last_error_message()).rfind("runtime.init: ", 0), 0u)
        << kavio_last_error_message();
    EXPECT_TRUE(listed_ids().empty());
    // The registered plugin is gone for lookups too, not only from the list.
    EXPECT_EQ(modalities_status("x"), KAVIO_ERROR_INVALID_PLUGIN);

    // The runtime stayed uninitialised: a readable root works afterwards.
    EXPECT_EQ(kavio_deinit(), KAVIO_ERROR_NOT_INITIALIZED);
    root.use();
    EXPECT_EQ(kavio_init(), KAVIO_OK);
    // Only the scanned plugin is back; x does not return without being registered again.
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"a"});
}

INSTANTIATE_TEST_SUITE_P(Roots, PluginHostUnreadableRoot, ::testing::Values("missing", "a file"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may not contain spaces, so "a file" cannot be used as it
                             // is. The first letter is enough to tell the two values apart.
                             return std::string(info.param[0] == 'm' ? "Missing" : "RegularFile");
                         });

}  // namespace
}  // namespace plugin_host
