// What every results store promises through the interface, tested on each kind of store: a
// kind gives a fresh place (a file, a database) per test, opens its store there, opens it
// again to read, and answers plain SQL about what it holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "results_store/results_store.h"

namespace qvt::results::testing {

class StorePlace {
  public:
    virtual ~StorePlace() = default;
    // The store that writes (opened once per test).
    virtual std::unique_ptr<ResultsStore> open() = 0;
    // Another opening, to read what the first wrote.
    virtual std::unique_ptr<ResultsStore> open_again() = 0;
    // The first column of the first row of plain SQL, as text.
    virtual std::string value(const std::string& sql) = 0;
};

struct StoreKind {
    std::string name;
    // Why this kind cannot be tested here and what enables it, or nullopt.
    std::function<std::optional<std::string>()> unavailable;
    std::function<std::unique_ptr<StorePlace>()> make;
};

inline void PrintTo(const StoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The tests of store_behaviour_test.cpp, instantiated by each binary with its kinds.
class StoreBehaviour : public ::testing::TestWithParam<StoreKind> {
  protected:
    void SetUp() override {
        if (const auto reason = GetParam().unavailable()) GTEST_SKIP() << *reason;
        place_ = GetParam().make();
    }
    std::unique_ptr<StorePlace> place_;
};

inline MeterRecord meter(int no, const std::string& serial, std::uint8_t adr) {
    MeterRecord m;
    m.meter_no = no;
    m.serial = serial;
    m.port = "/dev/ttyUSB0";
    m.sku = 1;
    m.adr = adr;
    m.software_version_start = "2.14";
    return m;
}

}  // namespace qvt::results::testing
