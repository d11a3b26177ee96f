// A meter's error curve for its certificate: the error at each point against the flow, with
// its expanded uncertainty as a bar and the ± MPE band, as an SVG element to place inline in
// an HTML page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "presentation/language.h"
#include "verification/model.h"

namespace qvt::poll {

struct CurvePoint {
    std::string label;  // the point's number in the certificate's table
    double flow_l_h = 0;
    double error_percent = 0;
    double uncertainty_percent = 0;  // U (k = 2): the bar runs from E - U to E + U
    verify::PointVerdict verdict = verify::PointVerdict::pass;
};

// The MPE of one point of the plan, at its nominal flow.
struct MpeAtFlow {
    double flow_l_h = 0;
    double mpe_percent = 0;
};

// An <svg> element (no XML declaration), `title` its accessible name. The flow axis is
// logarithmic when the flows span a factor of 4 or more (a meter's range is read that way),
// linear otherwise. The MPE band is a step for each point of the plan, reaching halfway (on
// the axis) to its neighbours and to the plot's edge beyond the first and the last; the error
// axis is symmetric and takes in every band and every bar. A point's verdict is its marker's
// shape (filled circle: pass, cross: fail, open diamond: inconclusive) as well as its colour,
// and each point carries its number. Points with a flow, error or U that is not a finite
// figure, or a flow not above 0, are left out.
std::string render_error_curve(const std::vector<CurvePoint>& points,
                               const std::vector<MpeAtFlow>& mpe, std::string_view title,
                               Language language = Language::english);

}  // namespace qvt::poll
