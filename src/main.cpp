#include "app/startup.h"

int main() { return tolvane::app::run_agent(); }
