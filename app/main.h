// The control window: the list of lamps, the sliders that colour the chosen one, and the
// button that keeps its colour for the next power-on. The start-up step, the colour rule and
// preview, the heal schedule and the controls have files of their own.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "color_preview.h"
#include "controls.h"
#include "effect_runner.h"
#include "heal_schedule.h"
#include "lamp_session.h"
#include "mivra_api.h"
#include "startup.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

// ---------------------------------------------------------------- the control window

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Client size the layout is drawn for; edge-following controls keep their distance to
    // the right and bottom edges of this size.
    static constexpr int kClientWidth = 449;
    static constexpr int kClientHeight = 188;

    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    QComboBox *ComboBox1;
    QLabel *Label1;
    QTimer *Timer1;
    TStatusBar *StatusBar1;
    TImage *Image1;
    QPushButton *saveBtn;
    TTrackBar *HTrackBar;
    QLabel *Label2;
    TTrackBar *STrackBar;
    TTrackBar *LTrackBar;
    QLabel *Label3;
    QLabel *Label4;
    int32_t TickCounter = 0;

    void FormCreate(QObject *Sender);
    void RefreshDeviceList();
    // The plug callback; reaches the window only through Form1. It asks for one rebuild,
    // run from the event loop once the library call that dispatched it has returned, so
    // that a batch of plug events costs one rebuild, and no rebuild runs inside another.
    static void DeviceListChanged(mivra::TZModule *module);
    // A rebuild (or a heal) has been asked for and not yet run.
    bool RefreshQueued() const { return refreshQueued_ || healQueued_; }
    int32_t ReadDeviceColor();
    void SendColor(int32_t color);
    // Moves the three sliders to a packed HSL colour without any change notification and
    // paints the preview with it; sends nothing. For a colour the lamp already has.
    void ShowColor(int32_t hsl);
    void HTrackBarChange(QObject *Sender);
    // A user's choice in the list: the chosen lamp's colour into the sliders and the preview,
    // nothing sent; the preview says the colour is unknown when it cannot be read.
    void ComboBox1Change(QObject *Sender);
    void saveBtnClick(QObject *Sender);
    void Timer1Timer(QObject *Sender);
    void DrawColor(uint32_t hsl);
    void DrawNoDevice();

    // The module of the selected entry, or nullptr.
    mivra::TZModule *ChosenModule() const;
    // A rebuild met a failure not yet healed: the list could not be walked (walked again
    // after the next device-list update), or a lamp could not be read. A lamp is read again
    // after a pause of 1, 2, 4 ... device-list updates, at most kLongestPause, and a heal reads
    // only what failed.
    bool HealPending() const { return heal_.Pending(); }
    // Device-list updates until every failure outstanding has been tried again; 0 for none.
    int32_t UpdatesUntilHealed() const { return heal_.UpdatesUntilHealed(); }
    static constexpr uint64_t kLongestPause = HealSchedule::kLongestPause;

    // What ReadDeviceColor gives when the colour could not be read.
    static constexpr int32_t kUnknownColor = -1;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    bool ListEnabled() const;
    // The packed HSL colour the three sliders hold.
    int32_t SliderColor() const;
    void PlaceControls();
    using Pass = HealSchedule::Pass;
    // RefreshDeviceList's steps, which every pass takes.
    void Rebuild(Pass pass);

    // ---- the steps
    struct Entry {
        QString label;
        mivra::TZModule *module;
    };
    // The modules a pass read, and whether each read went well.
    using Reads = HealSchedule::Reads;
    // Every module on the bus, in the library's order; false when the walk could not be
    // finished, the list then left as it is.
    bool WalkModules(std::vector<mivra::TZModule *> &modules);
    // What the pass asks the lamps for, all at once: each lamp it reads (or the chosen one's
    // first LED), no hub, nothing still cached, nothing a previous round (`asked`) asked.
    std::vector<mivra::TZFunction *>
    LampsToRead(const std::vector<mivra::TZModule *> &modules, Pass pass, mivra::TZModule *previous,
                const std::unordered_set<const mivra::TZFunction *> &asked) const;
    // The entries of the lamps among them; a module the pass does not read, or cannot read,
    // keeps the entry it has.
    std::vector<Entry> BuildEntries(const std::vector<mivra::TZModule *> &modules, Pass pass,
                                    Reads &reads);
    // The list with its choice kept where it can be, the controls that follow it, the count.
    void SetControls(const std::vector<Entry> &entries, mivra::TZModule *previous);
    // The chosen lamp's colour into the sliders and back to the lamp. A heal or a retry reads
    // it only for a new choice, or for one whose colour is unknown and whose lamp it read.
    void ReadChosenColor(Pass pass, mivra::TZModule *previous, Reads &reads);
    // Each failed read tried again after a longer pause; each good one forgotten.
    void TrackFailures(const std::vector<mivra::TZModule *> &modules, Pass pass,
                       const Reads &reads);
    void QueueRefresh();
    void QueueHeal();
    void PostQueuedRefresh();
    void RunQueuedRefresh();

    // The opening rebuild's colour read, to go back to the lamp after the first frame.
    struct OpeningSend {
        mivra::TZModule *module;
        int32_t color;
    };
    void SendOpeningColor();
    bool opening_ = false;
    std::optional<OpeningSend> openingSend_;

    bool refreshQueued_ = false;
    bool healQueued_ = false;
    // The chosen lamp's colour could not be read; the sliders keep what they had.
    bool chosenColorUnknown_ = false;
    HealSchedule heal_;
    // Plugs and pulls, from the session the window was created in.
    lamps::LampSession::Subscription plugs_;

    // ---- an effect on the chosen lamp: the sliders follow its LED 1, nothing goes back
    // Subscribes to the process's runner once there is one.
    void FollowEffects();
    // The chosen lamp's serial, known without asking the lamp; "" for none.
    std::string ChosenSerial() const;
    // An effect runs on either LED of the lamp (never without a runner).
    bool EffectRunsOn(mivra::TZModule *module) const;
    void FollowStep(const std::string &serial, int led, const lamps::LedWrite &write);
    void FollowEnd(const lamps::LedEffectEnded &ended);
    // Shows the step kept back, if it is still the chosen lamp's.
    void ShowFollowed();
    void DropFollowed();
    // A user's move on the chosen lamp: its effect ends there, the user's colour wins.
    void EndEffectForUser();
    struct Followed {
        std::string serial;
        int32_t hsl;
    };
    std::optional<Followed> followed_;   // a step not yet shown (at most one per step)
    std::optional<int64_t> followShown_; // when one was last shown, in the runner's clock
    QTimer *followTimer_ = nullptr;
    // From the runner of the process, once there is one; the runner must outlive the window.
    lamps::EffectRunner::Subscription effects_;
};

// The single control window; nullptr while there is none.
extern TForm1 *Form1;

// Creates the window, stores it in Form1, then runs FormCreate. The caller owns it.
TForm1 *CreateForm1();
