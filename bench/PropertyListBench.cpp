// Reading and writing property lists: a small metadata dictionary, and the largest array the
// limits allow (kPlistMaxNodes objects), in both forms.
#include <orl/PropertyList.h>

#include <benchmark/benchmark.h>

namespace {

using orl::PlistArray;
using orl::PlistData;
using orl::PlistDictionary;
using orl::PlistFormat;
using orl::PlistValue;
using orl::PropertyList;

// Times PropertyList::toData and PropertyList::fromData on two values, one small and nested, one
// flat and as large as allowed. Each registered function picks a value and a form and hands them
// to read or write, which hold the timed loops. Reading is timed in both forms, writing in binary
// only.
PlistValue metadata() {
    return PlistDictionary{{"Version", 3},
                           {"Identity", PlistArray{PlistData(64, 0xab)}},
                           {"SandboxProfileDataValidationInfo",
                            PlistDictionary{{"Parameters", PlistDictionary{{"_HOME", "/home/user"}}}}}};
}

// The array itself takes one node, hence the minus one: with a limit of 5 it would hold the
// integers 0 to 3.
PlistValue largestArray() {
    PlistArray many;
    many.reserve(orl::kPlistMaxNodes - 1);
    for (size_t i = 0; i < orl::kPlistMaxNodes - 1; ++i)
        many.emplace_back(int64_t(i));
    return PlistValue(std::move(many));
}

// Encoding happens once before the loop, so only parsing is timed. Throughput counts encoded
// bytes, which depend on the form: 1,000 iterations over 300 bytes report 300,000.
void read(benchmark::State &state, const PlistValue &value, PlistFormat form) {
    PlistData data = *PropertyList::toData(value, form);
    for (auto _ : state)
        benchmark::DoNotOptimize(PropertyList::fromData(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The caller builds the value before the loop. DoNotOptimize keeps the unused result from being
// discarded, and freeing that result is timed as well.
void write(benchmark::State &state, const PlistValue &value, PlistFormat form) {
    for (auto _ : state)
        benchmark::DoNotOptimize(PropertyList::toData(value, form));
}

void BM_ReadMetadataBinary(benchmark::State &s) {
    read(s, metadata(), PlistFormat::Binary);
}
void BM_ReadMetadataXML(benchmark::State &s) {
    read(s, metadata(), PlistFormat::XML);
}
void BM_WriteMetadataBinary(benchmark::State &s) {
    write(s, metadata(), PlistFormat::Binary);
}
void BM_ReadLargestArrayBinary(benchmark::State &s) {
    read(s, largestArray(), PlistFormat::Binary);
}
void BM_ReadLargestArrayXML(benchmark::State &s) {
    read(s, largestArray(), PlistFormat::XML);
}
void BM_WriteLargestArrayBinary(benchmark::State &s) {
    write(s, largestArray(), PlistFormat::Binary);
}

BENCHMARK(BM_ReadMetadataBinary);
BENCHMARK(BM_ReadMetadataXML);
BENCHMARK(BM_WriteMetadataBinary);
// The unit changes only how times are displayed, not what is measured.
BENCHMARK(BM_ReadLargestArrayBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLargestArrayXML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLargestArrayBinary)->Unit(benchmark::kMillisecond);

} // namespace

// Stands outside the unnamed namespace because main must be global.
BENCHMARK_MAIN();
