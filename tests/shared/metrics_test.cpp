// The monitoring registry: the text it writes follows the Prometheus text format (every
// family announced once by HELP and TYPE before its samples, counters named _total,
// histogram buckets cumulative and ending in +Inf, equal to _count), the histogram puts each
// observation in the right bucket, and counts from many threads at once are exact.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/Metrics.h"

namespace {

// Sample lines by their name and labels ("name{a=\"b\"}") with their value.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t blank = line.rfind(' ');
        found[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return found;
}

TEST(Metrics, TextFollowsTheExpositionFormat) {
    metrics::Registry registry;
    registry.buildVersion = "1.2.3";
    registry.buildRevision = "0a1b2c3d.4e5f6a7b.8c9d0e1f";
    registry.connectionsAccepted.add(3);
    registry.awsCalls.count("translate", "TranslateText", metrics::CallOutcome::Success);
    registry.audioHandover.observeNanoseconds(2'000'000);
    const std::string text = registry.render();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    const std::regex help(R"(# HELP ((vqxgated|process)_[a-z_]+) \S.*)");
    const std::regex type(R"(# TYPE ((vqxgated|process)_[a-z_]+) (counter|gauge|histogram))");
    const std::regex sample(R"(((vqxgated|process)_[a-z_]+)(\{([a-z_]+="[^"\\]*",?)+\})? -?[0-9.e+-]+)");
    std::set<std::string> typed;
    std::string family;
    std::string familyType;
    std::string lastHelp;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, help)) {
            lastHelp = match[1];
        } else if (std::regex_match(line, match, type)) {
            EXPECT_EQ(match[1], lastHelp) << "TYPE must follow the HELP of the same family: " << line;
            EXPECT_TRUE(typed.insert(match[1]).second) << "family announced twice: " << line;
            family = match[1];
            familyType = match[3];
            if (familyType == "counter") {
                EXPECT_TRUE(family.size() > 6 && family.substr(family.size() - 6) == "_total") << line;
            }
        } else {
            ASSERT_TRUE(std::regex_match(line, match, sample)) << "not a sample line: " << line;
            const std::string name = match[1];
            if (familyType == "histogram") {
                EXPECT_TRUE(name == family + "_bucket" || name == family + "_sum" || name == family + "_count") << line;
            } else {
                EXPECT_EQ(name, family) << "sample outside its family: " << line;
            }
        }
    }
    const auto values = samples(text);
    EXPECT_EQ(values.at("vqxgated_connections_accepted_total"), 3);
    EXPECT_EQ(values.at(R"(vqxgated_aws_calls_total{service="translate",operation="TranslateText",outcome="success"})"), 1);
    EXPECT_EQ(values.at(R"(vqxgated_build_info{version="1.2.3",revision="0a1b2c3d.4e5f6a7b.8c9d0e1f"})"), 1);
    // The process's figures under the names Prometheus users expect.
    for (const char* process : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                                "process_max_fds", "process_start_time_seconds", "vqxgated_process_threads"}) {
        EXPECT_GT(values.count(process), 0u) << process;
    }
    EXPECT_GT(values.at("process_resident_memory_bytes"), 1e5);
    EXPECT_GE(values.at("vqxgated_process_threads"), 1);
    EXPECT_GT(values.at("process_open_fds"), 2);
    EXPECT_GE(values.at("process_max_fds"), values.at("process_open_fds"));
    // Started within the last day, by the wall clock.
    EXPECT_NEAR(values.at("process_start_time_seconds"), static_cast<double>(time(nullptr)), 86400);
}

TEST(Metrics, HistogramBucketsAreCumulative) {
    metrics::Registry registry;
    // 50 µs, exactly 1 ms, 3 ms, 20 s (beyond every bound), and a clock step backwards.
    for (const int64_t ns : {int64_t{50'000}, int64_t{1'000'000}, int64_t{3'000'000}, int64_t{20'000'000'000}, int64_t{-5}}) {
        registry.audioHandover.observeNanoseconds(ns);
    }
    const auto values = samples(registry.render());
    const std::string bucket = "vqxgated_audio_handover_seconds_bucket";
    EXPECT_EQ(values.at(bucket + R"({le="0.0001"})"), 2);   // 50 µs and the negative one (as 0)
    EXPECT_EQ(values.at(bucket + R"({le="0.0005"})"), 2);
    EXPECT_EQ(values.at(bucket + R"({le="0.001"})"), 3);    // a bound is inclusive
    EXPECT_EQ(values.at(bucket + R"({le="0.0025"})"), 3);
    EXPECT_EQ(values.at(bucket + R"({le="0.005"})"), 4);
    EXPECT_EQ(values.at(bucket + R"({le="10"})"), 4);
    EXPECT_EQ(values.at(bucket + R"({le="+Inf"})"), 5);
    EXPECT_EQ(values.at("vqxgated_audio_handover_seconds_count"), 5);
    EXPECT_NEAR(values.at("vqxgated_audio_handover_seconds_sum"), 20.00405, 1e-6);
}

TEST(Metrics, CountsFromManyThreadsAreExact) {
    metrics::Registry registry;
    const char* const operations[] = {"TranslateText", "SynthesizeSpeech", "DescribeVoices", "StartStreamTranscription"};
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every thread meets every pair for the first time at about the same moment.
                registry.awsCalls.count("svc", operations[(i + t) % 4],
                                        i % 2 == 0 ? metrics::CallOutcome::Success : metrics::CallOutcome::Error);
                registry.audioInFrames.add();
                registry.sendQueueBytes.add(3);
                registry.sendQueueBytes.sub(3);
                registry.audioHandover.observeNanoseconds(i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto values = samples(registry.render());
    for (const char* operation : operations) {
        for (const char* outcome : {"success", "error"}) {
            EXPECT_EQ(values.at(std::string("vqxgated_aws_calls_total{service=\"svc\",operation=\"") + operation +
                                "\",outcome=\"" + outcome + "\"}"),
                      kThreads * kEach / 8)
                << operation << " " << outcome;
        }
    }
    EXPECT_EQ(values.at("vqxgated_audio_in_frames_total"), kThreads * kEach);
    EXPECT_EQ(values.at("vqxgated_send_queue_bytes"), 0);
    EXPECT_EQ(values.at("vqxgated_audio_handover_seconds_count"), kThreads * kEach);
}

}  // namespace
