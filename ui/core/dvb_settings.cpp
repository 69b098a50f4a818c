/*
 * Moves DVB card settings between the subscription's "DVB/" keys and a DvbSettings value through
 * one table of member pointers, and reads satellite transponder presets from an INI file in the
 * order their groups first appear in the file's text. It also turns the window's values into the
 * argument block for the card library's init call, and turns its statistics sample into the
 * figures shown. dvb_resolve looks up the library's entry points through a caller-supplied lookup
 * and hands back either all the required ones or a default-constructed DvbFunctions. DiSEqC ids
 * above their range are stored and sent as 0.
 */
#include "ui/core/dvb_settings.h"

#include <arpa/inet.h>

#include <QFile>

#include <algorithm>
#include <climits>

#include "ui/core/settings_files.h"

const char sat_providers_file[] = "Satproviders.ini";

const char preset_freq[] = "FREQ";
const char preset_sr[] = "SR";
const char preset_pol[] = "POL";
const char preset_lnb[] = "LNB";

namespace {

// These keys are named because saved_sat_preset reads four of them directly, and
// store_dvb_settings_keys finds the card entry by comparing its pointer with key_dvb_card.
constexpr char key_dvb_card[] = "DVB/CARD";
constexpr char key_dvb_freq[] = "DVB/FREQ";
constexpr char key_dvb_sr[] = "DVB/SR";
constexpr char key_dvb_pol[] = "DVB/POL";
constexpr char key_dvb_lnbtype[] = "DVB/LNBTYPE";

// One "DVB/" key and the member it fills: a number or a text.
struct dvb_key {
    const char* key;
    // Each table entry sets exactly one of number and text; the loops test number first and
    // otherwise use text.
    int DvbSettings::*number;
    QString DvbSettings::*text;
};

// In the order the window writes them.
const dvb_key dvb_keys[] = {
    {key_dvb_card, nullptr, &DvbSettings::card},
    {key_dvb_freq, &DvbSettings::freq, nullptr},
    {key_dvb_sr, &DvbSettings::sr, nullptr},
    {key_dvb_pol, &DvbSettings::pol, nullptr},
    {"DVB/PID", &DvbSettings::pid, nullptr},
    {key_dvb_satip, nullptr, &DvbSettings::satip},
    {key_dvb_lnbtype, &DvbSettings::lnbtype, nullptr},
    {"DVB/LOF1", &DvbSettings::lof1, nullptr},
    {"DVB/LOF2", &DvbSettings::lof2, nullptr},
    {"DVB/LOFSW", &DvbSettings::lofsw, nullptr},
    {"DVB/MOD", &DvbSettings::mod, nullptr},
    {"DVB/DISEQ_TYPE", &DvbSettings::diseq_type, nullptr},
    {"DVB/DISEQ_SAT", &DvbSettings::diseq_sat, nullptr},
};

// Indexed by the LNB type id; lnb_preset returns nothing for an id outside these three rows.
const LnbPreset lnb_presets[] = {
    {9750000, 10600000, 11700000},   // "Universal"
    {10750000, 10750000, 0},         // "Circular"
    {5150000, 5150000, 0},           // "C band"
};

// Groups in the order of `order`; those the file scan did not see keep
// QSettings' order behind the others.
QStringList in_file_order(QStringList groups, const QString& prefix, const QStringList& order) {
    // A group not in `order` ranks INT_MAX, and the stable sort keeps such groups in their
    // incoming order after all the ranked ones. For example, order ["B", "A"] and groups ["A",
    // "C", "B"] give ["B", "A", "C"].
    auto rank = [&](const QString& g) {
        const int at = order.indexOf(prefix + g);
        return at < 0 ? INT_MAX : at;
    };
    std::stable_sort(groups.begin(), groups.end(), [&](const QString& a, const QString& b) { return rank(a) < rank(b); });
    return groups;
}

}  // namespace

// ------------------------------------------------------------- subscription keys

DvbSettings load_dvb_settings_keys(QSettings& subscriptions) {
    DvbSettings d;
    // A default-constructed DvbSettings supplies each member's value when its key is absent.
    const DvbSettings defaults;
    for (const dvb_key& k : dvb_keys) {
        if (k.number)
            d.*k.number = subscriptions.value(k.key, defaults.*k.number).toInt();
        else
            d.*k.text = subscriptions.value(k.key, defaults.*k.text).toString();
    }
    return d;
}

void store_dvb_settings_keys(QSettings& subscriptions, const DvbSettings& d, bool with_card) {
    // The DiSEqC ids are mapped on a copy, so the caller's d keeps what the window holds.
    DvbSettings stored = d;
    stored.diseq_type = diseqc_type_to_store(d.diseq_type);
    stored.diseq_sat = diseqc_sat_to_store(d.diseq_sat);
    for (const dvb_key& k : dvb_keys) {
        // The comparison is by pointer and holds only because the table's card entry is
        // key_dvb_card itself.
        if (k.key == key_dvb_card && !with_card) continue;
        if (k.number)
            subscriptions.setValue(k.key, stored.*k.number);
        else
            subscriptions.setValue(k.key, stored.*k.text);
    }
}

// A card number is kept only when there is a choice: for 0 or 1 card it is not stored.
bool dvb_card_is_stored(int card_count) { return card_count >= 2; }

// ------------------------------------------------------------- LNB and DiSEqC

std::optional<LnbPreset> lnb_preset(int lnb_type) {
    // The sign is checked before the cast, so a negative id cannot wrap to a large size_t.
    if (lnb_type < 0 || size_t(lnb_type) >= std::size(lnb_presets)) return std::nullopt;
    return lnb_presets[lnb_type];
}

std::array<bool, diseqc_positions> diseqc_positions_enabled(int type_id) {
    switch (type_id) {
    // A committed switch opens all four positions and a simple one the first two; any other type,
    // none included, opens none.
    case diseqc_committed_id: return {true, true, true, true};
    case diseqc_simple_id: return {true, true, false, false};
    default: return {false, false, false, false};
    }
}

// Only ids above diseqc_committed_id are turned into 0; diseqc_sat_to_store does the same for
// positions above diseqc_positions.
int diseqc_type_to_store(int type_id) { return type_id <= diseqc_committed_id ? type_id : 0; }

int diseqc_sat_to_store(int sat_id) { return sat_id <= diseqc_positions ? sat_id : 0; }

// ------------------------------------------------------------- presets

QStringList ini_groups_in_file_order(const QByteArray& text) {
    // Each group path is recorded once, together with every parent path, in the order it is first
    // met. For example, "[Astra/T1]" notes "Astra" and then "Astra/T1".
    QStringList order;
    auto note = [&](const QString& path) {
        if (!path.isEmpty() && !order.contains(path)) order << path;
    };
    QString section;
    for (const QByteArray& raw_line : text.split('\n')) {
        const QString line = QString::fromUtf8(raw_line).trimmed();
        if (line.isEmpty() || line.startsWith(';')) continue;
        if (line.startsWith('[')) {
            const int end = line.indexOf(']');
            // If ']' is missing, the section name runs to the end of the line (mid with -1).
            // Otherwise it runs from after '[' up to ']'.
            section = ini_unescape(line.mid(1, end < 0 ? -1 : end - 1).trimmed());
            // "[general]" names the top level, so keys under it add no section prefix.
            if (section.compare("general", Qt::CaseInsensitive) == 0) section.clear();
            const QStringList parts = section.split('/', Qt::SkipEmptyParts);
            for (int i = 1; i <= parts.size(); ++i) note(parts.mid(0, i).join('/'));
            continue;
        }
        const int eq = line.indexOf('=');
        // A line without '=', or one whose key is empty, names no group.
        if (eq <= 0) continue;
        const QString key = ini_unescape(line.left(eq).trimmed());
        const QStringList parts = (section.isEmpty() ? key : section + "/" + key).split('/', Qt::SkipEmptyParts);
        // Every group above the key, the key itself left out.
        for (int i = 1; i < parts.size(); ++i) note(parts.mid(0, i).join('/'));
    }
    return order;
}

QList<SatPreset> read_sat_presets(QSettings& file, QStringList* providers) {
    QByteArray text;
    // The raw bytes are read a second time because childGroups does not give the file's order. If
    // the file does not open, the order is empty and every group keeps QSettings' order.
    QFile raw(file.fileName());
    if (raw.open(QIODevice::ReadOnly)) text = raw.readAll();
    const QStringList order = ini_groups_in_file_order(text);

    QList<SatPreset> presets;
    const QStringList names = in_file_order(file.childGroups(), QString(), order);
    if (providers) *providers = names;
    for (const QString& provider : names) {
        file.beginGroup(provider);
        // Only two levels are read: each provider's child groups are its transponders. Each preset
        // is named "provider/transponder", and each of its four values falls back to 0.
        for (const QString& transponder : in_file_order(file.childGroups(), provider + "/", order)) {
            file.beginGroup(transponder);
            QVariantMap values;
            for (const char* key : {preset_freq, preset_sr, preset_pol, preset_lnb})
                values[key] = file.value(key, 0).toInt();
            presets.push_back({provider + "/" + transponder, values});
            file.endGroup();
        }
        file.endGroup();
    }
    return presets;
}

QVariantMap saved_sat_preset(QSettings& subscriptions) {
    // Builds the same four-key map that read_sat_presets gives each preset, taken from the stored
    // DVB keys, with 0 for any key that is absent.
    QVariantMap values;
    values[preset_freq] = subscriptions.value(key_dvb_freq, 0).toInt();
    values[preset_sr] = subscriptions.value(key_dvb_sr, 0).toInt();
    values[preset_pol] = subscriptions.value(key_dvb_pol, 0).toInt();
    values[preset_lnb] = subscriptions.value(key_dvb_lnbtype, 0).toInt();
    return values;
}

int sat_preset_value(const QVariantMap& values, const char* key) { return values.value(key, 0).toInt(); }

// ------------------------------------------------------------- init and figures

DvbInitArgs dvb_init_args(const DvbWindowValues& v) {
    // fec, inversion, pilot, rolloff and reader_name are left at DvbInitArgs' defaults.
    DvbInitArgs a;
    a.frequency = v.frequency;
    a.symbol_rate = v.symbol_rate;
    a.polarisation = v.polarisation;
    a.lof1 = v.lof1;
    a.lof2 = v.lof2;
    a.lof_switch = v.lof_switch;
    a.modulation = v.modulation;
    // The position travels as its low byte: no checked button (-1) is 0xFF.
    const uint8_t position = uint8_t(v.diseqc_sat_id);
    // Only the low byte is compared, so -1 arrives as 0xFF, fails the test and is sent as 0.
    const bool position_valid = position <= diseqc_positions;
    a.diseqc_position = position_valid ? position : 0;
    const bool type_valid = v.diseqc_type_id >= diseqc_none_id && v.diseqc_type_id <= diseqc_committed_id;
    // The type is kept only when the position is valid too; otherwise both go as 0.
    a.diseqc_type = type_valid && position_valid ? v.diseqc_type_id : 0;
    // The pid is cut to 16 bits, and the port is turned to network byte order.
    a.pid = uint16_t(v.pid);
    a.port_net = htons(v.udp_port);
    // A text that inet_addr cannot parse yields INADDR_NONE.
    a.sat_ip_net = inet_addr(v.sat_ip.toLatin1().constData());
    a.verbose = v.verbose ? 1 : 0;
    return a;
}

DvbInitArgs dvb_probe_args() { return DvbInitArgs(); }

DvbStatFigures dvb_stat_figures(const DvbStatSample& s) {
    DvbStatFigures f;
    f.lvl = s.level;
    f.qua = s.quality;
    f.packets_recvd = s.filter_packets;
    f.bytes_recvd = s.filter_bytes;
    f.crc_errs = s.crc_errors;
    f.disc = s.discontinuities;
    f.pkt = s.packets;
    // filt_traf and bytes_recvd both come from the filter's byte count.
    f.filt_traf = s.filter_bytes;
    return f;
}

// ------------------------------------------------------------- binding

int DvbFunctions::call_init(const DvbInitArgs& a) const {
    // Unpacks the block in the library's parameter order; any change to DvbInitArgs must keep this
    // call in step.
    return init(a.frequency, a.symbol_rate, a.polarisation, a.fec, a.lof1, a.lof2, a.lof_switch, a.modulation,
                a.inversion, a.pilot, a.rolloff, a.diseqc_type, a.diseqc_position, a.pid, a.port_net, a.sat_ip_net,
                a.verbose, a.reader_name);
}

DvbStatSample DvbFunctions::poll() const {
    DvbStatSample s;
    GetStat(&s.level, &s.quality, &s.packets, &s.discontinuities, &s.spare);
    GetFilterStat(&s.filter_bytes, &s.filter_packets, &s.crc_errors);
    return s;
}

bool dvb_resolve(const std::function<void*(const char*)>& resolve, DvbFunctions* out, QStringList* missing) {
    DvbFunctions f;
// Each name in DVB_API_FUNCTIONS is looked up by its own spelling and cast to its member's pointer
// type.
#define DVB_RESOLVE(name) f.name = reinterpret_cast<decltype(f.name)>(resolve(#name));
    DVB_API_FUNCTIONS(DVB_RESOLVE)
#undef DVB_RESOLVE
    const struct {
        const char* name;
        bool present, needed;
    } needs[] = {
        {"DvbStop", f.DvbStop != nullptr, true},
        {"init", f.init != nullptr, true},
        {"GetStat", f.GetStat != nullptr, true},
        {"GetFilterStat", f.GetFilterStat != nullptr, true},
        {"StartCard", f.StartCard != nullptr, true},
        {"GetCardName", f.GetCardName != nullptr, f.GetCardCount != nullptr},
    };
    QStringList lacking;
    for (const auto& n : needs)
        if (n.needed && !n.present) lacking << n.name;
    if (missing) *missing = lacking;
    *out = lacking.isEmpty() ? f : DvbFunctions();
    return lacking.isEmpty();
}
