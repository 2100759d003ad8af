/*
 * Builds the French texts about the sound devices from a State or from failure flags; every piece
 * of advice names the settings page in kWhere through %1.
 */
#include "audio/audiostatus.h"

namespace audiostatus {

namespace {
// The settings location put into every tip and failure message.
const QString kWhere = QStringLiteral("Params, page Voix");
}  // namespace

QString line(const State& s) {
    // Failures are checked before fallbacks, and each combined case before its single ones, so a
    // failed microphone with a fallen-back speaker shows only the microphone failure.
    if (s.microphoneFailed && s.speakerFailed)
        return QStringLiteral("Micro et haut-parleur indisponibles");
    if (s.microphoneFailed)
        return QStringLiteral("Micro indisponible");
    if (s.speakerFailed)
        return QStringLiteral("Haut-parleur indisponible");
    if (s.microphoneFellBack && s.speakerFellBack)
        return QStringLiteral("Appareils absents : ceux par défaut");
    if (s.microphoneFellBack)
        return QStringLiteral("Micro absent : micro par défaut");
    if (s.speakerFellBack)
        return QStringLiteral("Haut-parleur absent : son par défaut");
    return {};
}

QString tip(const State& s) {
    // Any failure selects the failure advice, even when a fallback is also set.
    if (s.microphoneFailed || s.speakerFailed)
        return QStringLiteral(
                   "L'appel continue sans ce son. Vérifiez que le serveur de son tourne et "
                   "que l'appareil est branché, puis choisissez-le dans %1.")
            .arg(kWhere);
    if (s.microphoneFellBack || s.speakerFellBack)
        return QStringLiteral(
                   "L'appareil choisi n'est pas branché : l'appareil par défaut le remplace "
                   "jusqu'à son retour. Changez de choix dans %1.")
            .arg(kWhere);
    return {};
}

QString failureMessage(bool microphone, bool speaker, bool noServer) {
    // A missing server outranks both device flags, which are then ignored.
    if (noServer)
        return QStringLiteral(
            "Aucun serveur de son ne répond : l'appel continue, mais sans micro ni "
            "haut-parleur.\n\nDémarrez le serveur de son de votre session (PulseAudio ou "
            "PipeWire), puis appelez à nouveau.");
    if (microphone && speaker)
        return QStringLiteral(
                   "Ni le micro ni le haut-parleur n'ont pu être ouverts : l'appel continue "
                   "en silence.\n\nVérifiez qu'ils sont branchés et choisissez-les dans %1.")
            .arg(kWhere);
    if (microphone)
        return QStringLiteral(
                   "Le micro n'a pas pu être ouvert : votre correspondant ne vous entend pas, "
                   "mais l'appel continue.\n\nVérifiez qu'il est branché et choisissez-le "
                   "dans %1.")
            .arg(kWhere);
    // Reached for the speaker alone, and also when neither flag is set.
    return QStringLiteral(
               "Le haut-parleur n'a pas pu être ouvert : vous n'entendez pas votre "
               "correspondant, mais l'appel continue.\n\nVérifiez qu'il est branché et "
               "choisissez-le dans %1.")
        .arg(kWhere);
}

}  // namespace audiostatus
