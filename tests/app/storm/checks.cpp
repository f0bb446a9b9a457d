// What the storm checks: each request a device received against what the window showed when
// it went out, and after each step the list, the chosen lamp, the user's moves and the saved
// colours.
#include "storm.h"

#include <QPushButton>
#include <algorithm>
#include <cstdio>

namespace storm {

namespace {

// The lamps among the plugged devices, by their serials.
const std::string kPrefix = "ZHUELMP1";

// Negative values print as their 64-bit two's complement: -1 becomes 0x and sixteen F, 18
// characters and the final NUL, which fits the 24 bytes.
std::string Hex(int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Takes "0x" and one to eight hex digits, so the largest result, 0xFFFFFFFF, cannot overflow the
// 64 bits. "0x1F" gives 1 * 16 + 15 = 31. A colour above 0xFFFFFF is still returned, and the
// callers check that bound.
std::optional<int64_t> ParseColour(const std::string &value) {
    if (value.size() < 3 || value.size() > 10 || value[0] != '0' || value[1] != 'x')
        return std::nullopt;
    int64_t v = 0;
    for (size_t i = 2; i < value.size(); ++i) {
        const char c = value[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

} // namespace

// Tells whether the lamp could rightly be sent colour c: the user set it, it was accepted before,
// or it lies on the way to a colour that the lamp had or that a made-up answer claimed for it.
bool Storm::Justified(const std::string &serial, int32_t c) const {
    if (auto u = userColours_.find(serial); u != userColours_.end() && u->second.count(c))
        return true;
    if (auto j = justified_.find(serial); j != justified_.end() && j->second.count(c)) return true;
    // All recorded colours count, not just the latest, since the window may act on a reading that
    // is already out of date.
    std::vector<int32_t> truths;
    if (auto t = trueHsl_.find(serial); t != trueHsl_.end())
        for (const auto &[tick, hsl] : t->second)
            truths.push_back(hsl);
    for (const Claim &claim : claims_)
        if (claim.serial == serial) truths.insert(truths.end(), claim.hsl.begin(), claim.hsl.end());
    // A read-back moves the sliders one by one from where they were to the colour read.
    const auto h = [](int32_t x) { return (x >> 16) & 0xFF; };
    const auto s = [](int32_t x) { return (x >> 8) & 0xFF; };
    const auto l = [](int32_t x) { return x & 0xFF; };
    for (int32_t t : truths) {
        if (c == t) return true;
        // Hue moves first, then saturation, then luminance, so each colour on the way already has
        // the target's hue. From 0x0A141E to 0x28323C the sliders pass 0x28141E and 0x28321E. The
        // two tests below accept these in that order, with p as the colour shown before.
        if (h(c) != h(t)) continue;
        for (int32_t p : shown_) {
            if (s(c) == s(p) && l(c) == l(p)) return true;
            if (s(c) == s(t) && l(c) == l(p)) return true;
        }
    }
    return false;
}

// Judges one request against m, the window's state when it went out. The first rule broken is
// reported and ends the check.
void Storm::CheckRequest(const std::string &serial, const std::string &text, const Moment &m) {
    // "GET [/bySerial/S]/api/F/A?A=V HTTP/1.1"
    const size_t api = text.find("/api/");
    if (api == std::string::npos) return; // a read
    const size_t slash = text.find('/', api + 5);
    const size_t question = text.find('?', api + 5);
    // A missing mark is passed along as npos, so testing `blank` below covers a missing '?', '='
    // or blank at once.
    const size_t equals = question == std::string::npos ? question : text.find('=', question);
    const size_t blank = equals == std::string::npos ? equals : text.find(' ', equals);
    if (slash == std::string::npos || question == std::string::npos || question < slash ||
        blank == std::string::npos) {
        Fail(serial + " got a malformed request: " + text.substr(0, 120));
        return;
    }
    // "/api/" is five characters long. From "/api/colorLed1/hslColor?hslColor=0x1F HTTP/1.1" come
    // colorLed1, hslColor and 0x1F.
    const std::string function = text.substr(api + 5, slash - api - 5);
    const std::string attribute = text.substr(slash + 1, question - slash - 1);
    const std::string value = text.substr(equals + 1, blank - equals - 1);
    const std::string what = serial + " got " + function + "/" + attribute + "=" + value;
    const std::string context = " (chosen: \"" + m.chosen + "\", sliders " + Hex(m.shown) + ")";
    // Counts well-formed changes only: reads and malformed requests have returned by now.
    ++stats_.sends;

    if (attribute == "hslColor" && (function == "colorLed1" || function == "colorLed2")) {
        const std::optional<int64_t> colour = ParseColour(value);
        if (!colour || *colour > 0xFFFFFF) {
            Fail(what + ": not a colour 0..0xFFFFFF" + context);
            return;
        }
        // The bound checked above means the narrowing loses nothing.
        const int32_t c = static_cast<int32_t>(*colour);
        if (serial != m.chosen) {
            Fail(what + " while it was not the chosen lamp" + context);
            return;
        }
        if (c != m.shown) {
            Fail(what + ", not the colour the sliders showed" + context);
            return;
        }
        if (!Justified(serial, c)) {
            Fail(what + ": neither set by the user nor on the way to a colour the lamp had" +
                 context);
            return;
        }
        // Remembered so that Justified accepts the colour for this lamp again. The entry in sends_
        // is what CheckStep compares with the user's move.
        justified_[serial].insert(c);
        sends_.push_back({serial, function, c});
        return;
    }
    if (function == "colorLed1" && attribute == "rgbColorAtPowerOn") {
        const std::optional<int64_t> colour = ParseColour(value);
        if (!m.saving || serial != m.chosen) {
            Fail(what + " without a save click on it" + context);
            return;
        }
        if (!colour || *colour > 0xFFFFFF) {
            Fail(what + ": not a colour 0..0xFFFFFF" + context);
            return;
        }
        // The saved colour must be one the first LED really had at some time, or one that a
        // made-up answer reported, because the window can only know what it has read.
        bool had = false;
        if (auto t = trueRgb_.find(serial); t != trueRgb_.end())
            for (const auto &[tick, rgb] : t->second)
                had = had || rgb == *colour;
        for (const Claim &claim : claims_)
            if (claim.serial == serial)
                had = had || std::count(claim.rgb.begin(), claim.rgb.end(), *colour) > 0;
        if (!had) Fail(what + ": a colour its first LED never had" + context);
        return;
    }
    if (function == "module" && attribute == "persistentSettings" && value == "1") {
        if (!m.saving || serial != m.chosen) {
            Fail(what + " without a save click on it" + context);
            return;
        }
        // CheckSavedColours accepts a changed power-on colour only for serials in this set.
        savedBy_.insert(serial);
        return;
    }
    Fail(what + ": a request the window never makes" + context);
}

// ---------------------------------------------------------------- checks after a step

std::string Storm::ListProblem() const {
    // Returns the first difference between the window and the plugged lamps as text, or an empty
    // string when all agrees. Hubs and sensors are left out by their serials.
    std::vector<std::string> expected, actual;
    for (const std::string &serial : Plugged()) {
        if (serial.compare(0, kPrefix.size(), kPrefix) != 0) continue;
        const std::optional<LampState> s = zapisim::lampState(serial);
        const std::string name = s ? s->logicalName : "";
        expected.push_back(name.empty() ? serial : serial + " (" + name + ")");
    }
    for (int i = 0; i < form_->ComboBox1->count(); ++i) {
        std::string label = form_->ComboBox1->itemText(i).toStdString();
        // A made-up answer can carry a name megabytes long, which would swamp the failure message.
        if (label.size() > 80) label = label.substr(0, 80) + "...";
        actual.push_back(label);
    }
    // Only the contents are compared, not the order. The message below still uses `actual`, so it
    // shows the entries as the window has them.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sorted = actual;
    std::sort(sorted.begin(), sorted.end());
    const auto join = [](const std::vector<std::string> &items) {
        std::string text;
        for (const std::string &item : items)
            text += (text.empty() ? "" : ", ") + item;
        return "[" + text + "]";
    };
    if (sorted != expected)
        return "the list holds " + join(actual) + " instead of " + join(expected);
    const size_t n = expected.size();
    const QString status = n == 0   ? QStringLiteral("No Mivra-Color connected")
                           : n == 1 ? QStringLiteral("One device connected")
                                    : QString::number(n) + QStringLiteral(" devices connected");
    if (form_->StatusBar1->PanelText() != status)
        return "the status reads \"" + form_->StatusBar1->PanelText().toStdString() + "\" with " +
               std::to_string(n) + " lamps";
    const bool enabled = n > 0;
    // These five controls are enabled together exactly when there is at least one lamp; the first
    // that differs is reported.
    for (QWidget *w :
         std::initializer_list<QWidget *>{form_->ComboBox1, form_->HTrackBar, form_->STrackBar,
                                          form_->LTrackBar, form_->saveBtn})
        if (w->isEnabled() != enabled)
            return w->objectName().toStdString() + (enabled ? " is disabled" : " is enabled") +
                   " with " + std::to_string(n) + " lamps";
    if (enabled && form_->ComboBox1->currentIndex() < 0) return "no entry is chosen";
    return "";
}

// Compares each simulated lamp's stored settings with those kept from the previous call. A lamp
// met for the first time has nothing to compare with, so only the range of its colours is checked.
void Storm::CheckSavedColours() {
    for (const PoolDevice &d : pool_) {
        const std::optional<LampState> s = zapisim::lampState(d.serial);
        if (!s) continue;
        auto last = lastState_.find(d.serial);
        for (int led = 0; led < 2; ++led)
            if (s->savedRgbColorAtPowerOn[led] < 0 || s->savedRgbColorAtPowerOn[led] > 0xFFFFFF)
                Fail(d.serial + " keeps power-on colour " + Hex(s->savedRgbColorAtPowerOn[led]) +
                     " for LED " + std::to_string(led + 1));
        if (last != lastState_.end()) {
            const LampState &before = last->second;
            // saveCount also reveals a save that wrote the same colour again, which comparing
            // colours would miss.
            const bool changed = s->saveCount != before.saveCount ||
                                 s->savedRgbColorAtPowerOn[0] != before.savedRgbColorAtPowerOn[0];
            if (changed && !savedBy_.count(d.serial))
                Fail(d.serial + "'s saved power-on colour changed from " +
                     Hex(before.savedRgbColorAtPowerOn[0]) + " to " +
                     Hex(s->savedRgbColorAtPowerOn[0]) + " without a save click on it");
            // Holds even after a save click, since CheckRequest accepts a power-on colour for the
            // first LED only.
            if (s->savedRgbColorAtPowerOn[1] != before.savedRgbColorAtPowerOn[1])
                Fail(d.serial + "'s second LED got another power-on colour " +
                     Hex(s->savedRgbColorAtPowerOn[1]));
        }
        // Must come last: `before` refers to this very entry, and overwriting it earlier would
        // make every comparison equal.
        lastState_[d.serial] = *s;
    }
}

// Checks in order the saved colours, the user's move and the list, and stops at the first failure.
// userMove says the step was a move by the user, and quietBefore is one of the conditions for
// expecting that move to arrive.
void Storm::CheckStep(bool userMove, bool quietBefore) {
    CheckSavedColours();
    // Also stops for a failure recorded earlier, such as one from CheckRequest.
    if (!failure_.empty()) return;

    // The lamp chosen before stays chosen while it is plugged.
    if (choice_ && !IsPlugged(*choice_)) choice_.reset();

    // A user's move reaches the chosen lamp, once per scroll action, when nothing fails.
    if (userMove && quietBefore && !faultThisStep_ && !changePending_ && !expectedUser_.empty()) {
        ++stats_.userChecks;
        // Sends to the first LED must match the expected moves in serial, colour and order. For
        // the second LED the number is compared: two expected moves need two sends to each LED.
        std::vector<std::pair<std::string, int32_t>> got;
        for (const Send &s : sends_) {
            if (s.function == "colorLed1") got.emplace_back(s.serial, s.colour);
        }
        std::string text;
        for (const Send &s : sends_)
            text += " " + s.serial + "." + s.function + "=" + Hex(s.colour);
        size_t led2 = 0;
        for (const Send &s : sends_)
            led2 += s.function == "colorLed2";
        if (got != expectedUser_ || led2 != expectedUser_.size()) {
            std::string wanted;
            for (const auto &[serial, colour] : expectedUser_)
                wanted += " " + serial + "=" + Hex(colour);
            Fail("the user's move sent" + (text.empty() ? std::string(" nothing") : text) +
                 " instead of both LEDs at" + wanted);
            return;
        }
        // The condition above ruled out an empty list, so back() exists. Only the last move counts
        // for the final colour.
        const std::string chosen = expectedUser_.back().first;
        const int32_t colour = expectedUser_.back().second;
        const std::optional<LampState> s = zapisim::lampState(chosen);
        if (!s || s->led[0].hslColor != colour || s->led[1].hslColor != colour) {
            Fail(chosen + " shows " +
                 (s ? Hex(s->led[0].hslColor) + "/" + Hex(s->led[1].hslColor)
                    : std::string("nothing")) +
                 " after the user set " + Hex(colour));
            return;
        }
        // A mismatch here means the prediction was wrong, not the window: the request and the lamp
        // already agreed with the prediction.
        if (Shown() != colour) {
            Fail("the test's model of the sliders is wrong: they show " + Hex(Shown()) +
                 " after a move predicted to " + Hex(colour));
            return;
        }
    }

    // Once faults are gone and two list updates have run, the list is right.
    if (faultThisStep_) {
        // Any step with a fault starts the count again, because an update that ran into it may
        // have left the list out of date.
        quietUpdates_ = 0;
        return;
    }
    // Adds the updates of this step. With one update in each of two quiet steps the sum reaches 2,
    // and the list is checked from the second step on.
    quietUpdates_ += timerUpdates_;
    if (quietUpdates_ < 2) return;
    ++stats_.listChecks;
    if (const std::string problem = ListProblem(); !problem.empty()) {
        Fail(problem + ", " + std::to_string(quietUpdates_) + " list updates after the last fault");
        return;
    }
    const std::string chosen = ChosenSerial();
    // Without a known choice, the window's own is adopted, as at the start or after the chosen
    // lamp was unplugged. From then on it must stay the same.
    if (!choice_) {
        if (!chosen.empty()) choice_ = chosen;
    } else if (chosen != *choice_) {
        Fail("\"" + chosen + "\" is chosen instead of " + *choice_ + ", which is still plugged");
    }
}

} // namespace storm
