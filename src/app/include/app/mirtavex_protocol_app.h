// The one application object of a run: it owns the window's controls, the port state and
// the log file, and carries every operation the operator's actions reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <QObject>

#include "app/reader_task.h"
#include "output/log_file.h"
#include "platform/os_identity.h"
#include "protocol/request.h"
#include "serial_link/port_order.h"
#include "session/request_cycle.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace qvt {

// What the application takes from the system; tests replace parts of it.
struct AppEnvironment {
    OsIdentity os = current_os();
    // Device names of the system's serial ports, in the enumeration's own order.
    std::function<std::vector<std::string>()> enumerate_ports;
    LocalClock clock = local_now;
    FileConventions files = native_file_conventions();
    std::chrono::milliseconds reply_window = qvt::reply_window;

    // The running system, its ports as the kernel or the registry lists them.
    static AppEnvironment system();
};

class MIRTAVEXProtocolApp {
  public:
    // Builds the window into `root`, shows it, scans the ports and creates the log file.
    // Throws LogError when the log file cannot be created.
    explicit MIRTAVEXProtocolApp(QWidget* root, AppEnvironment env = AppEnvironment::system());
    ~MIRTAVEXProtocolApp();
    MIRTAVEXProtocolApp(const MIRTAVEXProtocolApp&) = delete;
    MIRTAVEXProtocolApp& operator=(const MIRTAVEXProtocolApp&) = delete;

    void create_widgets();
    void create_log_file();
    void write_to_log(const std::string& message);
    void refresh_ports();
    void toggle_connection();
    void connect_serial();
    void disconnect_serial();
    void send_service_request(std::uint8_t service_num);
    void log_message(const std::string& message);
    void log_raw_data(const std::string& prefix, std::span<const std::uint8_t> data);

    // The texts bound to the controls: always what the control shows.
    std::string port_var() const;
    std::string status_var() const;
    FieldTexts field_texts() const;

    bool connected() const { return is_connected; }
    const std::string& log_file_path() const { return log_file.path(); }
    QWidget* window() const { return root; }
    QComboBox* port_selector() const { return port_combo; }
    QPushButton* connect_button() const { return connect_btn; }
    QPlainTextEdit* output_area() const { return output_text; }
    QPlainTextEdit* raw_area() const { return raw_text; }
    QLineEdit* field_entry(Field field) const;
    // The port state the reader tasks share (tests reach the open handle through it).
    const std::shared_ptr<PortState>& port_state() const { return port; }

  private:
    struct Delivery;

    void start_reader_task();
    void receive_outcome(ReadOutcome outcome);
    void show_outcome(const ReadOutcome& outcome);

    AppEnvironment env_;

    // Fields in the order they are set at start-up.
    QWidget* root;
    bool is_linux = false;
    bool is_windows = false;
    std::shared_ptr<PortState> port;  // holds ser and port_lock
    bool is_connected = false;
    LogFile log_file;
    QComboBox* port_combo = nullptr;  // its edit text is port_var
    QPushButton* connect_btn = nullptr;
    QLineEdit* sku_var = nullptr;  // each entry's text is the bound field text
    QLineEdit* adr_var = nullptr;
    QLineEdit* spc_var = nullptr;
    QLineEdit* apc_var = nullptr;
    QLineEdit* c_var = nullptr;
    QLineEdit* w_var = nullptr;
    QPlainTextEdit* output_text = nullptr;
    QPlainTextEdit* raw_text = nullptr;
    QLabel* status_bar = nullptr;  // its text is status_var

    // Read outcomes handed over by reader tasks, shown one whole outcome at a time.
    std::deque<ReadOutcome> pending_outcomes;
    bool showing_outcome = false;
    // Queued calls from reader tasks are delivered to this object; they die with it.
    QObject outcome_context;
    std::shared_ptr<Delivery> delivery;
};

}  // namespace qvt
