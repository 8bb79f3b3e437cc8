"""/monitor through the real binary on the real host: the 21 keys, their JSON
types, and figures that agree with /proc read by the test around the call."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AgentTestCase, main  # noqa: E402

UUID, KEY = "monitor-uuid", "monitor-key"

INTEGER_KEYS = ["uptime", "memory_total", "memory_used", "swap_total", "swap_used", "hdd_total",
                "hdd_used", "network_in", "network_out", "tcp", "udp", "process", "thread",
                "io_read", "io_write"]
FLOAT_KEYS = ["load_1", "load_5", "load_15", "cpu"]
RATE_KEYS = ["network_rx", "network_tx"]
EXCLUDED = ["lo", "tun", "docker", "veth", "br-", "vmbr", "vnet", "kube"]
VALID_FS = ["ext4", "ext3", "ext2", "reiserfs", "jfs", "btrfs", "fuseblk", "zfs", "simfs", "ntfs",
            "fat32", "exfat", "xfs"]


def meminfo():
    table = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, rest = line.split(":", 1)
            table[name] = int(rest.split()[0])
    return table


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise AssertionError("no btime")


def counted_network_totals():
    rx = tx = 0
    with open("/proc/net/dev") as f:
        for line in f.readlines()[2:]:
            name, numbers = line.rsplit(":", 1)
            if any(fragment in name.strip() for fragment in EXCLUDED):
                continue
            numbers = numbers.split()
            rx += int(numbers[0])
            tx += int(numbers[8])
    return rx, tx


def loadavg():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def counted_disk_total_mib():
    device_types = {"zfs"}
    with open("/proc/filesystems") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 1:
                device_types.add(fields[0])
    seen, size = set(), 0
    with open("/proc/self/mounts") as f:
        for line in f:
            device, mountpoint, fstype = line.split()[:3]
            mountpoint = mountpoint.replace("\\040", " ")
            if device == "none" or fstype not in device_types or device in seen:
                continue
            if fstype.lower() in VALID_FS:
                seen.add(device)
                st = os.statvfs(mountpoint)
                size += st.f_blocks * st.f_frsize
    return int(size / 1024.0 / 1024.0)


class MonitorTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.agent = self.start_enrolled_agent(UUID, KEY)

    def test_record_types_and_figures_agree_with_proc(self):
        net_before = counted_network_totals()
        loads_before = loadavg()
        started = time.time()
        status, headers, body = self.agent.request("GET", "/monitor", UUID, KEY)
        elapsed = time.time() - started
        net_after = counted_network_totals()
        loads_after = loadavg()

        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertGreaterEqual(elapsed, 1.0)  # the CPU sample comes first
        text = body.decode("ascii")
        self.assertTrue(text.endswith("}\n"))
        record = json.loads(text)
        print(text, end="")
        self.assertEqual(json.dumps(record, separators=(",", ":"), sort_keys=True) + "\n", text)
        self.assertEqual(sorted(record), sorted(INTEGER_KEYS + FLOAT_KEYS + RATE_KEYS))

        for key in INTEGER_KEYS:
            self.assertIs(type(record[key]), int, key)
        for key in FLOAT_KEYS:
            self.assertIs(type(record[key]), float, key)
        for key in RATE_KEYS:
            # The float 0.0 until the rate loop has written an integer.
            value = record[key]
            self.assertTrue(type(value) is int or (type(value) is float and value == 0.0), (key, value))

        mem = meminfo()
        self.assertEqual(record["memory_total"], mem["MemTotal"])
        self.assertGreater(record["memory_used"], 0)
        self.assertLessEqual(record["memory_used"], mem["MemTotal"])
        if "SwapTotal" in mem:
            self.assertEqual(record["swap_total"], mem["SwapTotal"])
        self.assertLessEqual(record["swap_used"], record["swap_total"])

        uptime = time.time() - boot_time()
        self.assertLessEqual(abs(record["uptime"] - uptime), 3)

        # The kernel updates the averages every 5 seconds, so the record holds
        # the figures of one of the two readings around the call.
        for n, key in enumerate(["load_1", "load_5", "load_15"]):
            low, high = sorted((loads_before[n], loads_after[n]))
            self.assertTrue(low - 0.005 <= record[key] <= high + 0.005, (key, record[key], low, high))

        self.assertGreaterEqual(record["network_in"], net_before[0])
        self.assertLessEqual(record["network_in"], net_after[0])
        self.assertGreaterEqual(record["network_out"], net_before[1])
        self.assertLessEqual(record["network_out"], net_after[1])

        self.assertEqual(record["hdd_total"], counted_disk_total_mib())
        self.assertLessEqual(record["hdd_used"], record["hdd_total"])

        self.assertTrue(0.0 <= record["cpu"] <= 100.0)
        self.assertEqual(record["cpu"], round(record["cpu"], 1))

        # Other tests may start and end processes meanwhile: a loose bound.
        processes = sum(1 for d in os.listdir("/proc") if d.isdigit())
        self.assertLessEqual(abs(record["process"] - processes), max(50, processes // 2), (record, processes))
        self.assertGreaterEqual(record["thread"], record["process"])
        self.assertGreaterEqual(record["tcp"], 0)
        self.assertGreaterEqual(record["udp"], 0)

    def test_head_runs_the_whole_snapshot_without_a_body(self):
        started = time.time()
        status, headers, body = self.agent.request("HEAD", "/monitor", UUID, KEY)
        self.assertEqual((status, body), (200, b""))
        self.assertGreaterEqual(time.time() - started, 1.0)
        self.assertGreater(int(headers["content-length"]), 0)

    def test_unsigned_and_wrong_method(self):
        self.assertEqual(self.agent.request("GET", "/monitor")[0], 401)
        self.assertEqual(self.agent.request("POST", "/monitor")[0], 401)
        self.assertEqual(self.agent.request("POST", "/monitor", UUID, KEY)[0], 405)


if __name__ == "__main__":
    main()
