/*
 * Builds a throwaway plugin tree on disk for a test. The constructor makes a unique temporary
 * directory holding a root and a sibling beside it, the add methods fill them with copied
 * libraries, links or text, and the destructor removes everything. Files have to be added before
 * kavio_init scans the root, and use() must run before it too.
 */
#include "plugin_root.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace plugin_host {
namespace fs = std::filesystem;

namespace {

fs::path copy_to(const std::string& variant, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(variant_file(variant), target, fs::copy_options::overwrite_existing);
    return target;
}

}  // namespace

fs::path variant_file(const std::string& variant) {
    return fs::path(PLUGIN_HOST_VARIANT_DIR) / (variant + ".so");
}

PluginRoot::PluginRoot() {
    std::string pattern = (fs::temp_directory_path() / "kavio_plugin_host_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, and pattern
    // then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directory(root_);
    fs::create_directory(outside_);
}

PluginRoot::~PluginRoot() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the process.
    fs::remove_all(base_, ignored);
}

fs::path PluginRoot::add(const std::string& variant, const std::string& relative) {
    return copy_to(variant, root_ / relative);
}

fs::path PluginRoot::add_outside(const std::string& variant, const std::string& relative) {
    return copy_to(variant, outside_ / relative);
}

void PluginRoot::add_symlink(const std::string& relative, const fs::path& target) {
    const fs::path link = root_ / relative;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

void PluginRoot::add_text(const std::string& relative, const std::string& text) {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

void PluginRoot::use() const { setenv("KAVIO_PLUGIN_PATH", root_.c_str(), 1); }

}  // namespace plugin_host
