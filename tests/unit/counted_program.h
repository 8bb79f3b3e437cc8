#pragma once
// A stand-in for a program the agent runs by name, put first on PATH for the
// life of the object; each run adds a line to a file, so a test can tell how
// often the program ran.
#include "fixture_tree.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tolvane::testing {

class CountedProgram {
public:
    // `output` (no single quotes) is printed by every run, which then exits 0.
    CountedProgram(const std::string& name, const std::string& output) {
        tree_.write("bin/" + name,
                    "#!/bin/sh\necho run >> '" + tree_.path("runs") + "'\nprintf '%s' '" + output + "'\n");
        chmod(tree_.path("bin/" + name).c_str(), 0755);
        const char* old = std::getenv("PATH");
        old_path_ = old != nullptr ? old : "/usr/local/bin:/usr/bin:/bin";
        setenv("PATH", (tree_.path("bin") + ":" + old_path_).c_str(), 1);
    }
    ~CountedProgram() { setenv("PATH", old_path_.c_str(), 1); }
    CountedProgram(const CountedProgram&) = delete;
    CountedProgram& operator=(const CountedProgram&) = delete;

    int runs() const {
        std::ifstream in(tree_.path("runs"));
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return static_cast<int>(text.size() / 4);  // "run\n" per run
    }

private:
    FixtureTree tree_;
    std::string old_path_;
};

}  // namespace tolvane::testing
