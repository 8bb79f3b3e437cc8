// The hardware inventory's own work: everything but the two public look-ups
// (their time is the echo services').  The local look-ups stay in, they cost
// one name resolution each.
//
//   build/bench/bench_inventory [rounds]
#include "model/hardware.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    using clock = std::chrono::steady_clock;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    tolvane::model::AddressLookups lookups;
    lookups.public_ipv4 = [] { return tolvane::model::Address("203.0.113.7"); };
    lookups.public_ipv6 = [] { return tolvane::model::Address(); };

    auto time_one = [&] {
        auto start = clock::now();
        auto record = tolvane::model::get_system_info(lookups);
        auto took = std::chrono::duration<double, std::milli>(clock::now() - start).count();
        if (record.size() != 13) std::abort();
        return took;
    };

    // The first call also reads the distribution files, once per process.
    double first = time_one();
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) times.push_back(time_one());
    std::sort(times.begin(), times.end());
    std::printf("first call     %8.3f ms\n", first);
    std::printf("median of %-4d %8.3f ms\n", rounds, times[times.size() / 2]);
    std::printf("p95            %8.3f ms\n", times[times.size() * 95 / 100]);
    std::printf("max            %8.3f ms (budget 20 ms)\n", times.back());
    return 0;
}
