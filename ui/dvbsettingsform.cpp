/*
 * Drives the DVB card library behind the DVB settings window. The first Tune loads the library
 * with initLibrary, lists its cards and the satellite presets, and connects the window's signals;
 * UnInit undoes all of that, so the next Tune starts afresh. Tune starts the chosen card and
 * applies the window's values; getdvbstat polls the figures and tunes again when quality drops to
 * zero. On closing, finishEvent either reloads the stored keys or tunes and writes the window's
 * values into the owner's subscriptions.
 */
#include "ui/dvbsettingsform.h"

#include <QDebug>
#include <QLibrary>
#include <QSettings>
#include <QSignalBlocker>

#include <algorithm>

#include "platform/dynlib.h"
#include "ui/core/settings_files.h"
#include "ui/core/settings_transfer.h"
#include "ui/modal.h"
#include "ui/qrconnectform.h"

// A window of its own over the connect dialog: that dialog is modal, and
// the only time this window opens is while it is shown, so a window of no
// parent would get no click.
DVBSettingsForm::DVBSettingsForm(QrConnectForm* owner_form)
    : QDialog(owner_form), library(new QLibrary), owner(owner_form) {
    ui.setupUi(this);
    // The button ids are what checkedId returns, so windowValues and settings store these
    // constants rather than button order.
    ui.diseqtype->setId(ui.rbDisecNone, diseqc_none_id);
    ui.diseqtype->setId(ui.rbDisecSimple, diseqc_simple_id);
    ui.diseqtype->setId(ui.rbDisec12, diseqc_committed_id);
    // Positions carry ids 1 to 4, which showSettings relies on when it enables button(i + 1).
    ui.diseqsat->setId(ui.rbDiseqSat1, 1);
    ui.diseqsat->setId(ui.rbDiseqSat2, 2);
    ui.diseqsat->setId(ui.rbDiseqSat3, 3);
    ui.diseqsat->setId(ui.rbDiseqSat4, 4);
}

DVBSettingsForm::~DVBSettingsForm() {
    // The library is stopped before it is deleted, because stopLibrary still calls DvbStop through
    // the library's resolved functions.
    stopLibrary();
    delete library;
    delete providers;
}

QString DVBSettingsForm::libraryPath() {
    return QString::fromStdString(dynlib_search_dir() + "/" + dynlib_file_name(DVB_DLL));
}

bool DVBSettingsForm::libraryLoaded() const { return library->isLoaded(); }

void DVBSettingsForm::stopLibrary() {
    if (library->isLoaded()) {
        functions.DvbStop();
        library->unload();
    }
    // The function table is cleared whether or not anything was loaded, so no pointer into an
    // unloaded library outlives it.
    functions = DvbFunctions();
}

// ------------------------------------------------------------- the library

void DVBSettingsForm::initLibrary() {
    if (initialised) return;
    // Set before any loading, so a library that failed is not tried again until UnInit clears the
    // flag.
    initialised = true;
    library->setFileName(libraryPath());
    // A FIFO or a device in the library's place would hold the interface
    // in the loader for good, and a file cut short would kill it: either is
    // taken for a missing library, with a line that says why.
    std::string refusal;
    const bool loadable = library->isLoaded() || dynlib_file_loadable(libraryPath().toStdString(), &refusal);
    if (!refusal.empty()) qWarning("%s", refusal.c_str());
    // QLibrary::resolve loads the file when it is not yet loaded, so the load itself happens
    // inside dvb_resolve.
    if (!library->isLoaded() && loadable) {
        QStringList missing;
        const bool usable = dvb_resolve(
            [this](const char* name) { return reinterpret_cast<void*>(library->resolve(name)); }, &functions,
            &missing);
        // A library without a function the window calls is no library.
        if (!usable && library->isLoaded()) {
            qDebug() << "DVB library" << library->fileName() << "lacks" << missing;
            library->unload();
        }
    }
    // From here on, the window counts as having a tuner only while the library stayed loaded.
    tunerPresent = library->isLoaded();
    if (!tunerPresent) return;

    ui.DVBCardList->clear();
    if (functions.GetCardCount) {
        // The library's count is capped at dvb_cards_max; a count of zero or less means no tuner
        // at all.
        const int n = std::min(functions.GetCardCount(KESTRIX_DLL), dvb_cards_max);
        if (n <= 0) {
            tunerPresent = false;
            return;
        }
        cardCount = n;
        for (int i = 0; i < n; ++i) {
            char name[dvb_card_name_bytes] = {};
            functions.GetCardName(i, name);
            // The last byte is forced to zero, so a name that fills the whole buffer still ends
            // inside it.
            name[dvb_card_name_bytes - 1] = 0;
            ui.DVBCardList->addItem(QString::fromLatin1(name));
        }
    } else {
        // A library without GetCardCount is probed with one init call; if it tunes, it is listed
        // as a single custom card.
        if (!dvb_init_tuned_result(functions.call_init(dvb_probe_args()))) {
            tunerPresent = false;
            return;
        }
        cardCount = 1;
        ui.DVBCardList->addItem(tr("Custom Kestrix"));
    }
    // The subscription's card, also when its keys were loaded before the
    // list was there.
    if (!wantedCard_.isEmpty()) selectCard(wantedCard_);

    // Once each, also after UnInit and a new start of the library.
    connect(this, SIGNAL(Tuned(int, int)), this, SLOT(SigChanged(int, int)), Qt::UniqueConnection);
    connect(this, SIGNAL(finished(int)), this, SLOT(finishEvent(int)), Qt::UniqueConnection);
    fillPresets();
}

void DVBSettingsForm::fillPresets() {
    delete providers;
    // Each fill replaces the previous providers settings object, which is deleted first.
    providers = new QSettings(settings_location(sat_providers_file), QSettings::IniFormat);
    QStringList names;
    const QList<SatPreset> presets = read_sat_presets(*providers, &names);
    qDebug() << names;
    // Signals stay quiet while the items change; item 0 is kept as the saved-settings entry that
    // setSavedPreset fills.
    const QSignalBlocker quiet(ui.prov_combo);
    while (ui.prov_combo->count() > 1) ui.prov_combo->removeItem(ui.prov_combo->count() - 1);
    for (const SatPreset& p : presets) ui.prov_combo->addItem(p.text, p.values);
}

void DVBSettingsForm::UnInit() {
    stopLibrary();
    initialised = false;
    // Nothing of the stopped library's survives it: no card runs, the next
    // start lists the cards and presets again and connects once.
    tunerPresent = false;
    currentCard = -1;
    cardCount = 0;
    ui.DVBCardList->clear();
    {
        const QSignalBlocker quiet(ui.prov_combo);
        while (ui.prov_combo->count() > 1) ui.prov_combo->removeItem(ui.prov_combo->count() - 1);
        // The list is back at item 0, the saved-settings entry, with its signals still blocked.
        ui.prov_combo->setCurrentIndex(0);
    }
    delete providers;
    providers = nullptr;
    disconnect(this, SIGNAL(Tuned(int, int)), this, SLOT(SigChanged(int, int)));
    disconnect(this, SIGNAL(finished(int)), this, SLOT(finishEvent(int)));
}

DvbWindowValues DVBSettingsForm::windowValues() const {
    DvbWindowValues v;
    v.frequency = ui.freq->value();
    v.symbol_rate = ui.sr->value();
    v.polarisation = ui.pol->currentIndex();
    v.lof1 = ui.lof1->value();
    v.lof2 = ui.lof2->value();
    v.lof_switch = ui.lofsw->value();
    v.modulation = ui.modulation->currentIndex();
    v.diseqc_type_id = ui.diseqtype->checkedId();
    v.diseqc_sat_id = ui.diseqsat->checkedId();
    v.pid = ui.pid->value();
    // Without an owner form the port is 0, which Tune only logs as invalid.
    v.udp_port = owner ? owner->port : 0;
    v.sat_ip = ui.satip->text();
    v.verbose = ui.dvbdebug->isChecked();
    return v;
}

void DVBSettingsForm::Tune() {
    if (!initialised) initLibrary();
    if (!library->isLoaded()) {
        emit Tuned(0, 0);
        return;
    }
    const int card = ui.DVBCardList->currentIndex();
    // The card is restarted only when the selection changed, stopping the running one first; a
    // retune of the same card just calls init again.
    if (card != currentCard) {
        if (currentCard != -1) functions.DvbStop();
        if (!dvb_card_started(functions.StartCard(card))) {
            currentCard = -1;
            // Every failure emits Tuned(0, 0), so SigChanged resets the level and quality bars.
            emit Tuned(0, 0);
            return;
        }
        currentCard = card;
    }
    const DvbInitArgs args = dvb_init_args(windowValues());
    // The library takes PIDs 0-8191 and a port it can send to.
    if (args.pid > dvb_pid_max) qDebug("Invalid pid");
    if (args.port_net == 0) qDebug("Invalid port");
    const int result = functions.call_init(args);
    if (dvb_init_tuned_result(result)) {
        DvbStatSample s;
        functions.GetStat(&s.level, &s.quality, &s.packets, &s.discontinuities, &s.spare);
        emit Tuned(s.level, s.quality);
        return;
    }
    // Only the low byte of the init result is logged.
    qDebug("Error init DVB: %i ", result & 0xFF);
    ui.siglvl->setValue(0);
    ui.sigqua->setValue(0);
    emit Tuned(0, 0);
}

void DVBSettingsForm::getdvbstat() {
    if (!polling || !library->isLoaded()) return;
    const DvbStatSample s = functions.poll();
    // A sample with zero quality triggers a retune, but the figures emitted are still the ones
    // from that sample.
    if (s.quality == 0) Tune();
    const DvbStatFigures f = dvb_stat_figures(s);
    emit DVBStatChanged(f.lvl, f.qua, f.packets_recvd, f.bytes_recvd, f.crc_errs, f.disc, f.pkt, f.filt_traf);
}

// ------------------------------------------------------------- the window

void DVBSettingsForm::selectCard(const QString& name) {
    const int at = ui.DVBCardList->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A name that is not in the list selects the first card instead.
    ui.DVBCardList->setCurrentIndex(at >= 0 ? at : 0);
}

void DVBSettingsForm::showSettings(const DvbSettings& d) {
    ui.prov_combo->setCurrentIndex(0);
    // The name is kept so initLibrary can select this card once the list exists, even if the
    // library loads later.
    wantedCard_ = d.card;
    if (!d.card.isEmpty()) selectCard(d.card);
    ui.freq->setValue(d.freq);
    ui.sr->setValue(d.sr);
    ui.pol->setCurrentIndex(d.pol);
    ui.pid->setValue(d.pid);
    ui.satip->setText(d.satip);
    ui.lof1->setValue(d.lof1);
    ui.lof2->setValue(d.lof2);
    ui.lofsw->setValue(d.lofsw);
    // After the LOF values: a changed type puts its own preset over them.
    ui.lnbtype->setCurrentIndex(d.lnbtype);
    ui.modulation->setCurrentIndex(d.mod);
    if (QAbstractButton* b = ui.diseqtype->button(d.diseq_type)) b->setChecked(true);
    if (QAbstractButton* b = ui.diseqsat->button(d.diseq_sat)) b->setChecked(true);
    // Which satellite positions can be chosen depends on the DiSEqC type just checked.
    const auto enabled = diseqc_positions_enabled(ui.diseqtype->checkedId());
    for (int i = 0; i < diseqc_positions; ++i) ui.diseqsat->button(i + 1)->setEnabled(enabled[size_t(i)]);
}

DvbSettings DVBSettingsForm::settings() const {
    DvbSettings d;
    d.card = ui.DVBCardList->currentText();
    d.freq = ui.freq->value();
    d.sr = ui.sr->value();
    d.pol = ui.pol->currentIndex();
    d.pid = ui.pid->value();
    d.satip = ui.satip->text();
    d.lnbtype = ui.lnbtype->currentIndex();
    d.lof1 = ui.lof1->value();
    d.lof2 = ui.lof2->value();
    d.lofsw = ui.lofsw->value();
    d.mod = ui.modulation->currentIndex();
    d.diseq_type = ui.diseqtype->checkedId();
    d.diseq_sat = ui.diseqsat->checkedId();
    return d;
}

void DVBSettingsForm::setSavedPreset(const QVariantMap& values) { ui.prov_combo->setItemData(0, values); }

void DVBSettingsForm::SigChanged(int level, int quality) {
    ui.siglvl->setValue(level);
    ui.sigqua->setValue(quality);
}

void DVBSettingsForm::finishEvent(int result) {
    // Result 0 is QDialog::Rejected: the edits are dropped by reloading the stored keys into the
    // window.
    if (result == 0) {
        owner->load_dvb_settings();
        return;
    }
    // The address is stored as one line of text, as every value is.
    const conf_text_fault fault = conf_text_check(ui.satip->text());
    // A line break cannot be stored in a one-line value, so the refused text is shown and the
    // field goes back to the stored address before tuning and saving.
    if (fault == conf_text_fault::line_break) {
        modal::tell_refused(this, {refusal_line(ui.label_32->text(), ui.satip->text(), conf_text_fault_text(fault))});
        ui.satip->setText(owner->subscriptions->value(key_dvb_satip, QString()).toString());
    }
    // The card is tuned with the accepted values before they are written to the subscriptions.
    Tune();
    const DvbSettings d = settings();
    // The card key is written only when dvb_card_is_stored accepts the card count, and wantedCard_
    // follows it only then.
    const bool with_card = dvb_card_is_stored(cardCount);
    store_dvb_settings_keys(*owner->subscriptions, d, with_card);
    owner->save_subscriptions();
    if (with_card) wantedCard_ = d.card;
    // "Saved settings" is what was just saved, not what the last load found.
    setSavedPreset(saved_sat_preset(*owner->subscriptions));
}

void DVBSettingsForm::LOFChange(int type) {
    const std::optional<LnbPreset> p = lnb_preset(type);
    // A type without a preset leaves the three LOF fields as they are.
    if (!p) return;
    ui.lof1->setValue(p->lof1);
    ui.lof2->setValue(p->lof2);
    ui.lofsw->setValue(p->lof_switch);
}

void DVBSettingsForm::ProvChange(int index) {
    const QVariantMap values = ui.prov_combo->itemData(index).toMap();
    // Missing keys in the item's map are read through sat_preset_value, so item 0 holds whatever
    // setSavedPreset last put there.
    const int lnb = sat_preset_value(values, preset_lnb);
    ui.freq->setValue(sat_preset_value(values, preset_freq));
    ui.sr->setValue(sat_preset_value(values, preset_sr));
    ui.pol->setCurrentIndex(sat_preset_value(values, preset_pol));
    ui.lnbtype->setCurrentIndex(lnb);
    // LOFChange is called directly, so the LNB's LOF values are applied even when the type index
    // did not change.
    LOFChange(lnb);
}
