// The monitor's readers of what tools and the modem manager print, on any
// text: the storage counts of an AT+CPMS? answer are both 0 or a count with
// a positive capacity; the memory figures of /proc/meminfo and the words of the UCI
// file are read within their limits.
#include <string>

#include "fuzz_support.h"
#include "modem_manager.h"
#include "system_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    sms_storage_counts counts = parse_cpms_answer(text);
    FUZZ_CHECK(counts.count >= 0 && counts.total >= 0);
    FUZZ_CHECK((counts.count == 0 && counts.total == 0) || counts.total > 0);

    // A value no reading gives (not even an overflowing one): untouched
    // means nothing was read, and then nothing is reported.
    constexpr int kUnread = -123456;
    monitor_metrics m;
    m.memory_total = kUnread;
    m.memory_used = kUnread;
    int percent = memory_usage_from_meminfo(text, m);
    if (m.memory_total == kUnread) FUZZ_CHECK(percent == 0 && m.memory_used == kUnread);

    fuzz_memory_file file(data, size);
    std::optional<std::string> port = read_qmodem_at_port(file.path());
    if (port) FUZZ_CHECK(!port->empty() && port->size() <= QMODEM_PORT_MAX);
    std::optional<std::string> device = read_qmodem_device(file.path());
    if (device) FUZZ_CHECK(!device->empty() && device->size() <= QMODEM_DEVICE_MAX);
    return 0;
}
