// Site survey: 256 networks with full element sets decoded into the survey file, and a long run of
// corrupted elements (built with the sanitizer, a read outside an element ends the run with a
// report).
#include "../tests/wireless/survey_ies.h"
#include "platform/files.h"
#include "wireless/survey.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Measures the site survey decoder on synthetic scans. Two benchmarks decode the same 256
// networks: one also writes the survey file, the other only builds its image in memory, with no
// channel survey data. The third feeds randomly damaged element sets to decode_ies and checks the
// size of the decoded fields.
std::vector<scan_bss> full_scan() {
    std::vector<scan_bss> scan;
    for (int i = 0; i < 256; i++)
        scan.push_back(
            survey_ies::bss(uint8_t(i), 5180 + 20 * (i % 8), survey_ies::full_ies(fmt::format("network {}", i))));
    return scan;
}

// The peak belongs to the whole process and never falls, so it includes benchmarks that ran
// earlier. Linux counts it in KiB.
long peak_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_SurveyDecodeAndWrite(benchmark::State &state) {
    std::vector<scan_bss> scan = full_scan();
    survey_map survey;
    for (int i = 0; i < 8; i++)
        survey[uint32_t(5180 + 20 * i)] = {-92, 1000, 300};
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/survey-bench.XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    std::string path = std::string(dir) + "/site_survey";
    for (auto _ : state) {
        std::vector<survey_record> recs = decode_survey(scan, survey);
        if (write_survey_file(path, recs) != 0)
            state.SkipWithError("survey file not written");
        benchmark::DoNotOptimize(recs.data());
    }
    // The file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
    state.counters["networks"] = 256;
    state.counters["peak_rss_KiB"] = double(peak_rss_kib());
}
BENCHMARK(BM_SurveyDecodeAndWrite)->Unit(benchmark::kMicrosecond);

void BM_SurveyDecodeOnly(benchmark::State &state) {
    std::vector<scan_bss> scan = full_scan();
    for (auto _ : state) {
        std::vector<survey_record> recs = decode_survey(scan, {});
        std::string img = survey_file_image(recs);
        benchmark::DoNotOptimize(img.data());
    }
}
BENCHMARK(BM_SurveyDecodeOnly)->Unit(benchmark::kMicrosecond);

// Corrupted element sets, each in an allocation of exactly its size.
void BM_SurveyFuzz(benchmark::State &state) {
    std::string full = survey_ies::full_ies("fuzzed network");
    // The fixed seed repeats the same damage in each run of a build, so a failure can be
    // reproduced.
    std::mt19937 rng(6172);
    for (auto _ : state) {
        std::string s = full;
        for (int e = 1 + int(rng() % 8); e > 0; e--) {
            switch (rng() % 4) {
            case 0:
                s[rng() % s.size()] = char(rng());
                break;
            case 1:
                s[rng() % s.size()] = char(rng() % 2 ? 0xff : 0);
                break;
            case 2:
                s.resize(rng() % (s.size() + 1));
                break;
            default:
                s.insert(rng() % (s.size() + 1), 1, char(rng()));
                break;
            }
            // Truncation can leave nothing, and the next rng() % s.size() would then divide by
            // zero.
            if (s.empty())
                s = full;
        }
        // A std::string keeps a terminator and perhaps spare room, where a short overread would go
        // unnoticed.
        std::vector<char> buf(s.begin(), s.end());
        survey_record r;
        decode_ies(std::string_view(buf.data(), buf.size()), r);
        if (r.enc.size() >= SURVEY_ENC_SIZE || r.ssid.size() > 32 || r.radioname.size() > 15)
            state.SkipWithError("a field outgrew its record");
        benchmark::DoNotOptimize(r.rate);
    }
}
BENCHMARK(BM_SurveyFuzz)->Iterations(2000000);

}   // namespace
