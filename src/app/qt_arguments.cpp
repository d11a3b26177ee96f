#include "app/qt_arguments.h"

namespace qvt {

QtArguments::QtArguments(int argc, char** argv)
    // A program started with no arguments at all still gives Qt a name.
    : name_(argc > 0 && argv[0] != nullptr ? argv[0] : "tarvemo-qvt-stream") {
    argv_ = {name_.data(), nullptr};
}

}  // namespace qvt
