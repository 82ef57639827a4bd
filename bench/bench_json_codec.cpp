// Parse and record-read throughput of the JSON codec beside the bare library parser, on an orders message.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "core/domain/records_json.hpp"

namespace {

// Builds an ORDERS envelope as text, without a JSON library. A count of 0 gives an empty body
// array.
std::string orders_message(int count) {
    std::string body;
    for (int i = 0; i < count; ++i) {
        if (i) body += ',';
        // Doubled braces are fmt's escape for literal ones. {0} is the order number, used four
        // times: the first order gets orderId 1000, code "C1000", client id "cl-1000" and chain id
        // 1000.
        body += fmt::format(
            R"({{"account":"A1","orderId":{0},"orderCode":"C{0}","version":3,"clientOrderId":"cl-{0}",)"
            R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"XYZ","status":"WORKING",)"
            R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{{"instrument":"XYZ","positionEffect":"OPEN",)"
            R"("price":10.5,"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,)"
            R"("averagePrice":0}}],"orderChainId":{0},"quantity":100,"limitPrice":10.5,"averagePrice":"NaN",)"
            R"("filledQuantity":0,"remainingQuantity":100,"timeInForce":"DAY","instruments":{{"symbol":"XYZ",)"
            R"("id":42}},"createdTime":1709649000000,"modifiedTime":1709649000001,"extra":[1,2,3]}})",
            1000 + i);
    }
    return R"({"accountId":"A1","type":"ORDERS","body":[)" + body + "]}";
}

// One shared 20-order text, so all three benchmarks read identical bytes and their byte rates
// compare directly.
const std::string& message() {
    static const std::string m = orders_message(20);
    return m;
}

void BM_LibraryParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kestrix::Json::parse(message()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_LibraryParse);

void BM_ParseJsonWithDuplicates(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kestrix::parse_json(message()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_ParseJsonWithDuplicates);

// Times the parse and the record read together; the extra time over BM_ParseJsonWithDuplicates is
// the cost of turning the tree into Order records.
void BM_ParseAndReadOrders(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = kestrix::parse_json(message());
        // Dereferencing doc relies on the generated message being valid JSON, so an edit to the
        // template must keep it well formed.
        auto orders = kestrix::read_json<std::vector<kestrix::Order>>(*doc, doc->root()["body"]);
        benchmark::DoNotOptimize(orders);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message().size()));
}
BENCHMARK(BM_ParseAndReadOrders);

}  // namespace

BENCHMARK_MAIN();
