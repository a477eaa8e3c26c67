// A throw-away plugin root: a fresh temporary directory that tests fill with
// copies of the variant plugins under the names a layout needs.
#pragma once

#include <filesystem>
#include <string>

namespace plugin_host {

// The built variant library of this name (see CMakeLists.txt).
std::filesystem::path variant_file(const std::string& variant);

class PluginRoot {
   public:
    PluginRoot();
    ~PluginRoot();
    PluginRoot(const PluginRoot&) = delete;
    PluginRoot& operator=(const PluginRoot&) = delete;

    // The directory the runtime scans.
    const std::filesystem::path& path() const { return root_; }
    // A scratch directory next to the root, never scanned itself.
    const std::filesystem::path& outside() const { return outside_; }

    // Copies a variant to root/relative (parents created); returns the copy.
    std::filesystem::path add(const std::string& variant, const std::string& relative);
    // Copies a variant into the scratch directory; returns the copy.
    std::filesystem::path add_outside(const std::string& variant, const std::string& relative);
    // Creates root/relative as a symbolic link to target.
    void add_symlink(const std::string& relative, const std::filesystem::path& target);
    // Writes a plain text file at root/relative.
    void add_text(const std::string& relative, const std::string& text);

    // Points KAVIO_PLUGIN_PATH at this root.
    void use() const;

   private:
    std::filesystem::path base_;
    std::filesystem::path root_;
    std::filesystem::path outside_;
};

}  // namespace plugin_host
