#include "app/startup.h"

#include <cstdio>
#include <unistd.h>

int main() {
    int status = tolvane::app::run_agent();
    // Background threads may still run: end without static destructors.
    std::fflush(nullptr);
    _exit(status);
}
