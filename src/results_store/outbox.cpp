/*
 * Turns a noted write back into a call on a store, or into words for a message, by visiting the
 * variant it holds. Both visits name every alternative, so a new kind of record does not compile
 * until each visit has a branch for it.
 */
#include "results_store/outbox.h"

#include <string>
#include <variant>

#include "results_store/results_store.h"

namespace qvt::results {

namespace {

// Joins lambdas into one callable; the using line brings their call operators into one overload
// set, as a call would otherwise be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void replay(const PendingRecord& pending, ResultsStore& store) {
    // A run's start carries its id in its own record; the other four take it from pending.run_id.
    std::visit(
        Overloaded{
            [&](const RunBegun& r) { store.begin_run(r.run); },
            [&](const MetersAdded& r) { store.add_meters(pending.run_id, r.meters); },
            [&](const PointStored& r) { store.store_point(pending.run_id, r.point); },
            [&](const RunFinished& r) { store.finish_run(pending.run_id, r.ended_at, r.outcomes); },
            [&](const RunAborted& r) { store.abort_run(pending.run_id, r.ended_at, r.reason); },
        },
        pending.record);
}

// Index 2 with repeat 1 reads "point 2, measurement 1", though it is the plan's third point.
std::string describe(const PendingRecord& pending) {
    const std::string kind =
        std::visit(Overloaded{
                       [](const RunBegun&) -> std::string { return "the start"; },
                       [](const MetersAdded&) -> std::string { return "the meters"; },
                       [](const PointStored& r) -> std::string {
                           // Numbered as the store numbers them (the plan's index, from 0).
                           return "point " + std::to_string(r.point.point_index) +
                                  ", measurement " + std::to_string(r.point.repeat);
                       },
                       [](const RunFinished&) -> std::string { return "the end"; },
                       [](const RunAborted&) -> std::string { return "the abort"; },
                   },
                   pending.record);
    return kind + " of run " + pending.run_id;
}

}  // namespace qvt::results
