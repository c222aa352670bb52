// Round trip of a page call to a bound C++ operation returning a small JSON value, timed in the
// page, against a bare "Runtime.evaluate" round trip timed here, both in one headless window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bind.h"
#include "bridge/chrome.h"
#include "bridge/window.h"

namespace {

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  using namespace velmora::bridge;
  constexpr int kCalls = 1000;
  WindowOptions options;
  options.width = 800;
  options.height = 600;
  options.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-component-update"};
  auto ui = NewUI(options);
  if (!ui) {
    std::fprintf(stderr, "bridge bench: %s\n", ui.error().c_str());
    return 1;
  }
  UI& window = **ui;
  // The window is found as soon as it exists, usually while its first page is still loading; an
  // evaluation during that navigation fails ("Execution context was destroyed"). Wait until the
  // page is the one asked for and fully loaded; an evaluation that fails meanwhile is retried.
  const std::string settled = "location.href === " + nlohmann::json(std::string(kBlankPage)).dump() +
                              " && document.readyState === 'complete'";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    Value v = window.Eval(settled);
    if (!v.Err() && v.Bool()) break;
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "bridge bench: the page did not settle: %s\n", v.Err() ? v.Err()->c_str() : "not loaded");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto bound = Bind(window, "benchCall", [](int i) { return nlohmann::json{{"i", i}, {"ok", true}, {"name", "velmora"}}; });
  if (!bound) {
    std::fprintf(stderr, "bridge bench: bind: %s\n", bound.error().c_str());
    return 1;
  }

  // Each call awaited before the next, as the page's operations are.
  const char* page_loop = R"js((async (n) => {
    for (let i = 0; i < 100; i++) await benchCall(i);
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      const r = await benchCall(i);
      times.push((performance.now() - t0) * 1000);
      if (r.i !== i) throw new Error('wrong answer ' + JSON.stringify(r));
    }
    return times;
  })(%d))js";
  char script[1024];
  std::snprintf(script, sizeof script, page_loop, kCalls);
  auto started = std::chrono::steady_clock::now();
  Value result = window.Eval(script);
  const double loop_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  if (result.Err()) {
    std::fprintf(stderr, "bridge bench: %s\n", result.Err()->c_str());
    return 1;
  }
  std::vector<double> binding;
  for (const Value& v : result.Array()) binding.push_back(v.Float());

  std::vector<double> evaluate;
  for (int i = 0; i < 100; ++i) window.Eval("1");
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Value v = window.Eval("1");
    evaluate.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (v.Int() != 1) return 1;
  }
  window.Close();

  const double p50 = Percentile(binding, 0.5), p99 = Percentile(binding, 0.99);
  const double eval_p50 = Percentile(evaluate, 0.5), eval_p99 = Percentile(evaluate, 0.99);
  std::printf("binding call (page timer, 100 us steps or finer): p50 %.0f us, p99 %.0f us, mean %.0f us over %d calls\n",
              p50, p99, loop_us / (kCalls + 100), kCalls);
  std::printf("Runtime.evaluate of \"1\": p50 %.0f us, p99 %.0f us\n", eval_p50, eval_p99);
  std::printf("bridge: p50_us=%.0f p99_us=%.0f vs_evaluate=%.2f\n", p50, p99, p50 / eval_p50);
  return 0;
}
