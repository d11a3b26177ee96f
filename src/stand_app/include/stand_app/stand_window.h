// The stand window: set-up, the run with a tile per meter, results and history.
#pragma once

#include <QMainWindow>

namespace qvt::stand_app {

class StandWindow : public QMainWindow {
  public:
    explicit StandWindow(QWidget* parent = nullptr);
};

}  // namespace qvt::stand_app
