/*
 * Gives code that reads files a real tree to run on: the constructor makes a uniquely named root,
 * the helpers lay entries out below it, and path() or root() yields a string to open. The helpers
 * are const because they change the disk, not the object.
 */
#pragma once
// A temporary directory per test, filled from a table of relative paths and
// contents, removed again at the end of the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::testing {

class FixtureTree {
public:
    FixtureTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    // Delegating first means the destructor still removes the directory if a write here throws.
    FixtureTree(std::initializer_list<std::pair<std::string, std::string>> files) : FixtureTree() {
        for (const auto& [path, text] : files) write(path, text);
    }
    ~FixtureTree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    void write(const std::string& relative, const std::string& text) const {
        // `relative` must not start with a slash: joining an absolute path would discard root_.
        std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    void mkdir(const std::string& relative) const {
        std::filesystem::create_directories(root_ / relative);
    }
    void symlink(const std::string& target, const std::string& relative) const {
        std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // The target is stored as given, so a relative one resolves from the link's own directory.
        std::filesystem::create_symlink(target, path);
    }
    void remove(const std::string& relative) const { std::filesystem::remove_all(root_ / relative); }
    std::string root() const { return root_.string(); }
    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

private:
    std::filesystem::path root_;
};

inline std::string fixture(const std::string& relative) {
    return std::string(TOLVANE_FIXTURES) + "/" + relative;
}

}  // namespace tolvane::testing
