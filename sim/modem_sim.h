// A simulated cellular modem on a fresh pseudo-terminal, served by a
// background thread: echo, CR LF framing, final result codes, a PDU-mode
// message storage, the AT+CMGS prompt dialogue and misbehaviours on request.
// Everything it returns is a copy owned by the caller; all calls are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "radio_sim.h"

// Defaults of a new simulator.
constexpr int SIM_DEFAULT_CAPACITY = 50;  // what AT+CPMS? reports as the total
constexpr int SIM_FIRST_INDEX = 0;        // storage indices count from here
// The serial line that a paced simulator (set_pace) imitates.
constexpr int SIM_PACE_BIT_RATE = 115200;  // 10 bits a byte: start, 8 data, stop
constexpr size_t SIM_PACE_PIECE = 64;      // bytes a modem sends in one burst

// Status of a stored message, as AT+CMGL reports it in PDU mode.
enum sim_stat : int {
    SIM_STAT_REC_UNREAD = 0,  // becomes SIM_STAT_REC_READ once listed or read
    SIM_STAT_REC_READ = 1,
    SIM_STAT_STO_UNSENT = 2,
    SIM_STAT_STO_SENT = 3,
};

struct sim_message {
    std::string pdu;  // hex, service-centre address first, as AT+CMGL prints it
    int stat = SIM_STAT_REC_UNREAD;
};

// One AT+CMGS submission as the modem received it.
struct sim_submission {
    int announced_length = 0;  // the <length> of AT+CMGS=<length>
    std::string pdu;           // the hex text typed after the prompt, Ctrl-Z removed
    bool accepted = false;     // answered +CMGS (true) or +CMS ERROR (false)
};

class modem_sim {
  public:
    // Opens a pseudo-terminal and starts serving it. Nothing when the
    // terminal or the thread cannot be had.
    static std::unique_ptr<modem_sim> start();
    // Stops the thread and closes the terminal; the port path goes away.
    ~modem_sim();
    modem_sim(const modem_sim&) = delete;
    modem_sim& operator=(const modem_sim&) = delete;

    // The slave side of the terminal, e.g. "/dev/pts/7": open it like a modem port.
    const std::string& port() const;

    // --- message storage (visible to the next command the modem serves) ---
    // Stores pdu at index, replacing what was there. false when index is
    // outside SIM_FIRST_INDEX .. SIM_FIRST_INDEX + capacity - 1.
    bool store(int index, const std::string& pdu_hex, int stat = SIM_STAT_REC_UNREAD);
    // Stores pdu at the lowest free index and returns it; -1 when full.
    int store_next(const std::string& pdu_hex, int stat = SIM_STAT_REC_UNREAD);
    // false when nothing was stored there.
    bool remove(int index);
    void clear_storage();
    std::map<int, sim_message> storage() const;
    size_t stored_count() const;
    // The total AT+CPMS? reports and the bound for store(); default SIM_DEFAULT_CAPACITY.
    void set_capacity(int capacity);

    // --- what the modem heard ---
    // Every AT+CMGS submission so far, in order, refused ones included.
    std::vector<sim_submission> submissions() const;
    // The hex PDUs of the accepted submissions only.
    std::vector<std::string> submitted_pdus() const;
    // Every command line received (carriage return removed), in order; a lone
    // carriage return is recorded as an empty line. PDU text is not included.
    std::vector<std::string> commands() const;
    void clear_history();  // forgets submissions and commands

    // Called on the simulator's thread as each command line or submission
    // arrives (for writing logs as things happen). The callback must not call
    // back into this simulator. Set them before any client talks to it.
    void on_command(std::function<void(const std::string& line)> callback);
    void on_submission(std::function<void(const sim_submission& submission)> callback);

    // --- behaviour ---
    // Echo of received characters, as ATE0/ATE1 set it; on by default.
    void set_echo(bool on);
    bool echo() const;
    // What the modem says about its network, signal, SIM and itself
    // (AT+CREG?, AT+CSQ, AT+CESQ, AT+CIMI, ...); sim_radio_profile::fixed by
    // default. Choosing a profile also resets its operator name format and
    // its serving cell.
    void set_radio(sim_radio_profile profile);
    // Hands over to the other of two neighbouring cells (sim_radio_handover).
    void handover();
    sim_radio_profile radio() const;
    // Sends text to the port now, as an unsolicited result code would come.
    void send_raw(const std::string& bytes);

    // --- pace: not a fault, so reset_faults() leaves it ---
    // A real modem's pace: each answer starts this long after its command
    // and goes out in pieces of SIM_PACE_PIECE bytes at SIM_PACE_BIT_RATE, as
    // a serial line delivers it; 0 (the default) answers at once and whole.
    void set_pace(std::chrono::milliseconds answer_delay);

    // --- misbehaviours; each stays until changed, reset_faults() clears all ---
    // Hears and records commands but sends nothing at all, not even the echo.
    void set_silent(bool on);
    // Echoes at once but sends each answer this much later.
    void set_delay(std::chrono::milliseconds delay);
    // Echoes at once but holds each answer until one more carriage return
    // (an empty command line) arrives.
    void set_need_extra_cr(bool on);
    // Answers every command with a few bytes of noise, no echo and no result code.
    void set_garbage(bool on);
    // Answers a submitted PDU with "+CMS ERROR: <code>" once after more
    // valid submissions have been accepted (the later parts of a long
    // message, say); 0 turns it off.
    void set_submit_error(int code, int after = 0);
    // AT+CMGS gets no "> " prompt; the modem stays in command mode.
    void set_no_prompt(bool on);
    // Commands starting with prefix (compared ignoring case, "AT" included)
    // get final_line as their only answer, e.g. "ERROR" or "+CME ERROR: 10".
    void fail_command(const std::string& prefix, const std::string& final_line);
    // Commands starting with prefix get exactly these bytes after the echo,
    // framing included, e.g. "\r\n+CPMS: 12,50\r\n\r\nOK\r\n".
    void set_reply(const std::string& prefix, const std::string& raw_answer);
    // The SIM taken out or locked, or ready again (sim_card, radio_sim.h).
    void set_sim_card(sim_card card);
    // The registration lost with this <stat> (0, 2 or 3); -1 registers again.
    void set_registration_lost(int stat);
    // The modem unplugged: the link that link_port made goes away, and
    // comes back when it is plugged in again.
    void set_unplugged(bool on);
    void reset_faults();

    // The port under a name of the caller's, as udev names a USB modem's: a
    // symbolic link at path to port(), removed with the simulator. false
    // when it cannot be made.
    bool link_port(const std::string& path);

    struct state;  // inside modem_sim.cpp

  private:
    explicit modem_sim(std::unique_ptr<state> s);
    std::unique_ptr<state> s_;
};
