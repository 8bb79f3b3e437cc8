/*
 * Turns interface and disk counters into byte totals that can be subtracted from one another. A
 * raw reading is taken and wrap-corrected under one lock, then filtered: interfaces by name
 * fragment, disks by the /sys/block listing. The overloads without a correction argument share one
 * process-wide memory per kind of counter, so their callers see the same corrected series.
 */
#include "model/monitor_figures.h"

#include "platform/proc_diskstats.h"

namespace tolvane::model {

NetSpeedFigures netSpeed;
DiskIoFigures diskIO;

namespace {

// Never destroyed: a detached loop thread may still be inside a reading
// while the process exits.
WrapCorrection& net_correction() {
    static WrapCorrection* correction = new WrapCorrection;
    return *correction;
}

WrapCorrection& disk_correction() {
    static WrapCorrection* correction = new WrapCorrection;
    return *correction;
}

}  // namespace

bool interface_excluded(std::string_view name) {
    for (std::string_view fragment : k_excluded_interface_fragments) {
        if (name.find(fragment) != std::string_view::npos) return true;
    }
    return false;
}

nlohmann::json RateFigure::load_json() const {
    // Before the first store this gives the float 0.0; a stored 0 comes back as the integer 0.
    if (auto value = load()) return *value;
    return 0.0;
}

std::optional<std::int64_t> RateFigure::load() const {
    // The acquire pairs with the release in store(): once the flag reads true, the value stored
    // before it is visible, so the relaxed load below is enough.
    if (!written_.load(std::memory_order_acquire)) return std::nullopt;
    return value_.load(std::memory_order_relaxed);
}

WrapCorrection::Reading WrapCorrection::read_corrected(const std::function<Reading()>& take_reading) {
    std::lock_guard lock(mutex_);
    return apply(take_reading());
}

WrapCorrection::Reading WrapCorrection::apply(const Reading& raw) {
    // Built anew and swapped in at the end, so a name missing from this reading is forgotten and
    // later starts again without a correction.
    std::map<std::string, Memory> next;
    Reading corrected;
    corrected.reserve(raw.size());
    for (const auto& [name, values] : raw) {
        Memory memory;
        auto known = memory_.find(name);
        if (known != memory_.end()) memory.correction = known->second.correction;
        Counters given{};
        for (std::size_t k = 0; k < values.size(); ++k) {
            // Previous 100, then raw 30: the correction grows by 100 and 130 is given; a later raw
            // 50 gives 150.
            if (known != memory_.end() && values[k] < known->second.previous[k]) {
                memory.correction[k] += known->second.previous[k];
            }
            given[k] = values[k] + memory.correction[k];
        }
        // Raw values are kept, not corrected ones, because the next drop is judged raw against
        // raw.
        memory.previous = values;
        next[name] = memory;
        corrected.emplace_back(name, given);
    }
    memory_ = std::move(next);
    return corrected;
}

std::vector<platform::InterfaceBytes> interface_reading(const std::string& root) {
    return interface_reading(root, net_correction());
}

std::vector<platform::InterfaceBytes> interface_reading(const std::string& root,
                                                        WrapCorrection& correction) {
    std::vector<platform::InterfaceBytes> interfaces;
    WrapCorrection::Reading corrected = correction.read_corrected([&] {
        interfaces = platform::read_net_dev(root);
        WrapCorrection::Reading raw;
        raw.reserve(interfaces.size());
        for (const auto& i : interfaces) raw.emplace_back(i.name, WrapCorrection::Counters{i.rx_bytes, i.tx_bytes});
        return raw;
    });
    // Matching by index works because apply() returns one entry per raw entry, in the same order.
    for (std::size_t n = 0; n < interfaces.size(); ++n) {
        interfaces[n].rx_bytes = corrected[n].second[0];
        interfaces[n].tx_bytes = corrected[n].second[1];
    }
    return interfaces;
}

std::pair<std::uint64_t, std::uint64_t> counted_totals(
    const std::vector<platform::InterfaceBytes>& interfaces) {
    std::uint64_t rx = 0, tx = 0;
    for (const auto& i : interfaces) {
        if (interface_excluded(i.name)) continue;
        rx += i.rx_bytes;
        tx += i.tx_bytes;
    }
    return {rx, tx};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_reading(const std::string& root) {
    return disk_reading(root, disk_correction());
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_reading(const std::string& root,
                                                                    WrapCorrection& correction) {
    WrapCorrection::Reading corrected = correction.read_corrected([&] {
        WrapCorrection::Reading raw;
        for (const auto& d : platform::read_disk_sectors(root)) {
            raw.emplace_back(d.name, WrapCorrection::Counters{d.read_sectors, d.write_sectors});
        }
        return raw;
    });
    bool any = false;
    std::uint64_t read_bytes = 0, written_bytes = 0;
    for (const auto& [name, sectors] : corrected) {
        // Filtering comes after the correction, so the counters of an unlisted device are
        // remembered too.
        if (!platform::sys_block_lists(root, name)) continue;
        any = true;
        // Sectors are counted in units of 512 bytes: 2048 sectors make 1048576 bytes.
        read_bytes += sectors[0] * 512;
        written_bytes += sectors[1] * 512;
    }
    if (!any) return std::nullopt;
    return std::make_pair(read_bytes, written_bytes);
}

}  // namespace tolvane::model
