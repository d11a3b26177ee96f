// Writes the certificates of a three-point verification into DIR/en and DIR/ru, for the browser
// test: one meter that fails a point (its error below the band) and has a point without a figure,
// one that passes; the operator's name is hostile markup.
//   certificate_sample DIR
// Prints each file's path on a line of its own.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "presentation/certificate.h"
#include "verification/arithmetic.h"
#include "verification/verdict.h"

using namespace qvt::verify;

namespace {

// The error is worked out from the two volumes and then stated together with U. The verdict is
// decided on those stated figures, not on the raw ones, so it agrees with what the result stores.
// error_percent takes the meter's volume first, the reverse of this function's own parameter
// order: 20.16 L against 20.00 L gives +0.8 %.
PointResult measured(int index, double flow, double mean, double v_ref, double v_meter, double u,
                     double mpe, Decision rule) {
    PointResult r;
    r.point_index = index;
    r.nominal_flow_l_h = flow;
    r.mean_flow_l_h = mean;
    r.v_ref_l = v_ref;
    r.v_meter_l = v_meter;
    const StatedFigures stated = state_figures(error_percent(v_meter, v_ref), u);
    r.error_percent = stated.error_percent;
    r.uncertainty_percent = stated.uncertainty_percent;
    r.mpe_percent = mpe;
    r.verdict = decide(rule, stated.error_percent, stated.uncertainty_percent, mpe);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: certificate_sample DIR\n");
        return 2;
    }
    Run run;
    run.plan.name = "DN15, class 1";
    run.plan.decision = Decision::guarded;
    run.plan.reference_uncertainty_percent = 0.1;
    // The measured() calls below repeat each point's index, flow and MPE by hand, so a change here
    // has to be made there too.
    run.plan.points = {
        {1200, 20, 10, 1, 1, 1.0, 9}, {300, 5, 10, 1, 1, 2.0, 14}, {30, 2, 10, 1, 1, 2.0, 19}};
    run.plan_file = "/srv/bench/plans/dn15-class1.toml";
    run.reference.meter = {"/dev/ttyUSB0", 1, 9, "REF-0042", "217.00.3.14", "217.00.3.14"};
    run.station = "Bench 3, hall B";
    run.operator_name = "I. Petrova <script>console.log('injected')</script>";
    run.program_version = "qvt-verify 0.4.0";
    // The start is the present moment and goes into the file names, so the names differ from run
    // to run.
    run.started = std::chrono::system_clock::now();
    run.finished = run.started + std::chrono::minutes(7);
    run.status = RunStatus::finished;

    MeterResult failing;
    // The blank and the slash cannot stay in a file name, so this serial also exercises the
    // cleaning of names.
    failing.identity = {"/dev/ttyUSB0", 1, 2, "SN 7781/B", "217.00.3.14", "217.00.3.14"};
    failing.points.push_back(
        measured(0, 1200, 1187.46, 20.00, 20.16, 0.061, 1.0, run.plan.decision));
    // 5.00 L against 5.12 L is about -2.34 %, beyond the 2 % limit even before U is counted.
    failing.points.push_back(measured(1, 300, 301.2, 5.12, 5.00, 0.21, 2.0, run.plan.decision));
    // Filled in by hand, because measured() would give it an error and a U. Its volumes and
    // figures stay unset.
    PointResult broken;
    broken.point_index = 2;
    broken.nominal_flow_l_h = 30;
    broken.mpe_percent = 2.0;
    broken.verdict = PointVerdict::fail;
    broken.reason =
        Reason(ReasonCode::register_backwards).with("start_l", 12.34).with("end_l", 12.30);
    failing.points.push_back(broken);
    // Judged only after the last point is added, since the verdict is drawn from the points passed
    // in.
    failing.verdict = judge_meter(run.plan, failing.identity, failing.points, RunEnding::finished);

    MeterResult passing;
    passing.identity = {"/dev/ttyUSB0", 1, 3, "SN-7782", "217.00.3.14", "217.00.3.14"};
    passing.points.push_back(
        measured(0, 1200, 1203.9, 20.00, 19.97, 0.061, 1.0, run.plan.decision));
    passing.points.push_back(measured(1, 300, 297.5, 5.12, 5.15, 0.21, 2.0, run.plan.decision));
    passing.points.push_back(measured(2, 30, 30.2, 2.05, 2.07, 0.45, 2.0, run.plan.decision));
    passing.verdict = judge_meter(run.plan, passing.identity, passing.points, RunEnding::finished);
    run.meters = {failing, passing};

    try {
        for (const auto language : {qvt::poll::Language::english, qvt::poll::Language::russian}) {
            const std::filesystem::path dir =
                std::filesystem::path(argv[1]) /
                (language == qvt::poll::Language::english ? "en" : "ru");
            // write_certificate does not make a missing folder itself. A folder that already
            // exists is no error here.
            std::filesystem::create_directories(dir);
            for (const MeterResult& meter : run.meters) {
                std::printf("%s\n", qvt::poll::write_certificate(dir.string(), run, meter, language,
                                                                 {"b3-000117"})
                                        .c_str());
            }
        }
    } catch (const std::exception& e) {
        // Certificates written before the failure stay on disk, their paths already printed.
        std::fprintf(stderr, "certificate_sample: %s\n", e.what());
        return 1;
    }
    return 0;
}
