// The device answer reader against general JSON libraries, side by side in one run, on three
// answers shaped like real device data. Every peer parses the same JSON body (TJsonParser gets
// the status line and headers in front of it, as it does in the program). Throughput counts
// body bytes; bytes and calls allocated per parse come from one counted parse per benchmark.
#include "zjson.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <simdjson.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

// ---- Allocation counting: the C allocator is wrapped, so operator new and the peers' own
// allocators are all seen. Sanitizer builds bring their own allocator and count nothing.

#if defined(__SANITIZE_ADDRESS__)
#define ZJSON_BENCH_COUNTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZJSON_BENCH_COUNTS 0
#endif
#endif
#ifndef ZJSON_BENCH_COUNTS
#define ZJSON_BENCH_COUNTS 1
#endif

namespace {
bool gCounting = false;
size_t gBytes = 0;
size_t gCalls = 0;
[[maybe_unused]] inline void Note(size_t size) {
    if (gCounting) {
        gBytes += size;
        ++gCalls;
    }
}
} // namespace

#if ZJSON_BENCH_COUNTS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    Note(size);
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    Note(count * size);
    return __libc_calloc(count, size);
}
void *realloc(void *old, size_t size) {
    Note(size);
    return __libc_realloc(old, size);
}
void *memalign(size_t alignment, size_t size) {
    Note(size);
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    Note(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    Note(size);
    void *p = __libc_memalign(alignment, size);
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void *p) {
    __libc_free(p);
}
}
#endif

namespace {

// ---- Answers built from the data a lamp and a hub really report.

std::string Hex6(unsigned value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%06X", value & 0xFFFFFFu);
    return buffer;
}

std::string Module(const std::string &serial, const std::string &product, int productId,
                   const std::string &name, int upTime) {
    return R"({"productName":")" + product + R"(","serialNumber":")" + serial +
           R"(","logicalName":")" + name + R"(","productId":)" + std::to_string(productId) +
           R"(,"productRelease":1,"firmwareRelease":"51012","persistentSettings":0,)"
           R"("luminosity":50,"beacon":0,"upTime":)" +
           std::to_string(upTime) +
           R"(,"usbCurrent":120,"realmHTTP":"MivraSim","adminPassword":"","userPassword":"",)"
           R"("rebootCountdown":0,"usbBandwidth":0,"hardwareId":")" +
           serial + R"(.module","userVar":0})";
}

std::string Move() {
    return R"({"moving":0,"target":0,"ms":0})";
}

std::string Led(const std::string &name, unsigned rgb, unsigned hsl, unsigned powerOn) {
    return R"({"logicalName":")" + name + R"(","advertisedValue":")" + Hex6(rgb) +
           R"(","rgbColor":)" + std::to_string(rgb) + R"(,"hslColor":)" + std::to_string(hsl) +
           R"(,"rgbMove":)" + Move() + R"(,"hslMove":)" + Move() + R"(,"rgbColorAtPowerOn":)" +
           std::to_string(powerOn) +
           R"(,"blinkSeqSize":0,"blinkSeqMaxSize":32,"blinkSeqSignature":0,"command":""})";
}

std::string Serial(int index) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "ZHUELMP1-%05X", 0xA1F + index * 37);
    return buffer;
}

std::string Lamp(int index) {
    const unsigned rgb = (0xFF8000u + static_cast<unsigned>(index) * 0x010305u) & 0xFFFFFFu;
    return R"({"module":)" +
           Module(Serial(index), "Mivra-Color", 62, index % 3 ? "" : "desk" + std::to_string(index),
                  81234 + index * 1000) +
           R"(,"colorLed1":)" + Led("", rgb, 0x15FF7Fu, 0) + R"(,"colorLed2":)" +
           Led("back", rgb ^ 0xFFFFFFu, 0xAAFF7Fu, 0x10) + "}";
}

// A hub answers with its own module and one member per device behind it.
std::string Hub(int devices) {
    std::string body = R"({"module":)" + Module("MIVHUB01-12345", "Mivra-Hub", 17, "hub", 5000);
    for (int i = 0; i < devices; ++i)
        body += ",\"" + Serial(i) + "\":" + Lamp(i);
    return body + "}";
}

struct Answer {
    std::string name;
    std::string body;
    std::string response; // status line, headers, empty line, body
    simdjson::padded_string padded;
};

std::vector<Answer> &Answers() {
    static std::vector<Answer> answers = [] {
        std::vector<Answer> out;
        for (auto [name, body] : std::vector<std::pair<std::string, std::string>>{
                 {"Lamp1K", Lamp(0)}, {"Hub20K", Hub(20)}, {"Stress200K", Hub(215)}}) {
            Answer a;
            a.name = name;
            a.response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
            a.padded = simdjson::padded_string(body);
            a.body = std::move(body);
            out.push_back(std::move(a));
        }
        return out;
    }();
    return answers;
}

// ---- One parse per peer; each returns the root's member count so the work is kept.

size_t ParseOurs(const Answer &a) {
    mivra::TJsonParser parser(a.response);
    return static_cast<size_t>(parser.root->itemCount);
}

size_t ParseRapid(const Answer &a) {
    rapidjson::Document document;
    document.Parse(a.body.data(), a.body.size());
    return document.HasParseError() ? 0 : document.MemberCount();
}

// In place: texts stay in the (destroyed) input, so each parse needs its own copy of it.
size_t ParseRapidInsitu(const Answer &a) {
    thread_local std::string buffer;
    buffer.assign(a.body);
    rapidjson::Document document;
    document.ParseInsitu(buffer.data());
    return document.HasParseError() ? 0 : document.MemberCount();
}

size_t ParseNlohmann(const Answer &a) {
    return nlohmann::json::parse(a.body).size();
}

size_t ParseSimd(const Answer &a) {
    // The DOM parser is meant to be reused; a fresh one per parse would mostly measure its
    // buffer allocation.
    static simdjson::dom::parser parser;
    simdjson::dom::object object;
    if (parser.parse(a.padded).get(object)) return 0;
    return object.size();
}

size_t ParseQt(const Answer &a) {
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(a.body.data(), static_cast<qsizetype>(a.body.size())));
    return static_cast<size_t>(document.object().size());
}

using ParseFn = size_t (*)(const Answer &);

struct Peer {
    std::string name;
    ParseFn parse;
    bool reader = false;  // the reader itself: its node stock counts in its memory
    bool stocking = true; // the reader keeps freed nodes for the next tree
};

void RunParse(benchmark::State &state, const Answer *answer, const Peer *peer) {
    const ParseFn parse = peer->parse;
    mivra::SetNodeStocking(peer->stocking);
    struct Restore {
        ~Restore() { mivra::SetNodeStocking(true); }
    } restore;
    const size_t expected = ParseOurs(*answer);
    if (parse(*answer) != expected) {
        state.SkipWithError("peer disagrees on the root's member count");
        return;
    }
    gBytes = gCalls = 0;
    gCounting = true;
    benchmark::DoNotOptimize(parse(*answer));
    gCounting = false;
    const size_t bytes = gBytes, calls = gCalls;

    for (auto _ : state)
        benchmark::DoNotOptimize(parse(*answer));

    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(answer->body.size()));
    if (ZJSON_BENCH_COUNTS) {
        state.counters["alloc_bytes"] = static_cast<double>(bytes);
        state.counters["allocs"] = static_cast<double>(calls);
    }
    if (peer->reader) {
        // Memory the reader holds for its next trees is memory it uses, too.
        const double stock = static_cast<double>(mivra::NodeStock().bytes);
        state.counters["stock_bytes"] = stock;
        if (ZJSON_BENCH_COUNTS) state.counters["held_bytes"] = static_cast<double>(bytes) + stock;
    }
    state.counters["body_bytes"] = static_cast<double>(answer->body.size());
}

const std::vector<Peer> kPeers = {
    {"TJsonParser", ParseOurs, true, true},
    {"TJsonParser_noReuse", ParseOurs, true, false},
    {"RapidJSON", ParseRapid},
    {"RapidJSON_insitu", ParseRapidInsitu},
    {"nlohmann", ParseNlohmann},
    {"simdjson_dom", ParseSimd},
    {"QJsonDocument", ParseQt},
};

// Prints, after the usual table, the reader's throughput as a multiple of each peer's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark, otherwise its single run.
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.function_name;
            if (median || !medians_.count(name)) rates_[name] = it->second.value;
            if (median) medians_.insert(name);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nTJsonParser throughput / peer throughput (above 1: the reader is faster)\n");
        std::printf("%-12s", "answer");
        for (const Peer &peer : kPeers)
            if (peer.name != "TJsonParser") std::printf("%21s", peer.name.c_str());
        std::printf("%14s\n", "reader MB/s");
        for (const Answer &answer : Answers()) {
            const double ours = Rate(answer.name, "TJsonParser");
            std::printf("%-12s", answer.name.c_str());
            for (const Peer &peer : kPeers) {
                if (peer.name == "TJsonParser") continue;
                PrintRatio(ours, Rate(answer.name, peer.name), 21);
            }
            std::printf("%14.1f\n", ours / 1e6);
        }
        // The reader's lead over RapidJSON comes from reusing nodes; this says how much.
        std::printf(
            "\nTJsonParser throughput / RapidJSON throughput, without and with node reuse\n");
        std::printf("%-12s%14s%14s%22s%22s   %s\n", "answer", "RapidJSON", "(reuse)",
                    "RapidJSON_insitu", "(reuse)", "over RapidJSON");
        for (const Answer &answer : Answers()) {
            const double bare = Rate(answer.name, "TJsonParser_noReuse");
            const double ours = Rate(answer.name, "TJsonParser");
            const double rapid = Rate(answer.name, "RapidJSON");
            const double insitu = Rate(answer.name, "RapidJSON_insitu");
            std::printf("%-12s", answer.name.c_str());
            PrintRatio(bare, rapid, 14);
            PrintRatio(ours, rapid, 14);
            PrintRatio(bare, insitu, 22);
            PrintRatio(ours, insitu, 22);
            const char *verdict = "-";
            if (bare > 0 && ours > 0 && rapid > 0) {
                if (ours <= rapid)
                    verdict = "slower, even with node reuse";
                else if (bare < rapid)
                    verdict = "node reuse is the margin";
                else
                    verdict = "faster without node reuse too";
            }
            std::printf("   %s\n", verdict);
        }
    }

private:
    static void PrintRatio(double ours, double theirs, int width) {
        if (ours > 0 && theirs > 0)
            std::printf("%*.2f", width, ours / theirs);
        else
            std::printf("%*s", width, "-");
    }
    double Rate(const std::string &answer, const std::string &peer) const {
        const auto it = rates_.find(answer + "/" + peer);
        return it == rates_.end() ? 0 : it->second;
    }
    std::map<std::string, double> rates_;
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char **argv) {
    for (const Answer &answer : Answers())
        for (const Peer &peer : kPeers)
            benchmark::RegisterBenchmark((answer.name + "/" + peer.name).c_str(), RunParse, &answer,
                                         &peer);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
