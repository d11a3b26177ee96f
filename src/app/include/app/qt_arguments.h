// What the program hands Qt of its command line: its own name and nothing else. The
// program takes no options, but Qt acts on options of its own (-reverse mirrors the
// window, -stylesheet reads a file, -platform and -qwindowgeometry change it); Qt's
// environment variables still apply as Qt documents them.
#pragma once

#include <array>
#include <string>

namespace qvt {

class QtArguments {
  public:
    QtArguments(int argc, char** argv);
    QtArguments(const QtArguments&) = delete;
    QtArguments& operator=(const QtArguments&) = delete;

    // QApplication keeps both for its lifetime: this object must outlive it.
    int& argc() { return argc_; }
    char** argv() { return argv_.data(); }

  private:
    std::string name_;
    int argc_ = 1;
    std::array<char*, 2> argv_{};
};

}  // namespace qvt
