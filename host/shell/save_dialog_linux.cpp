// The save dialog: Qt's own file dialog, modal to the window whose page asked, in Russian (the
// application's translations), starting in the proposed folder with the proposed name.
#include "shell/downloads.h"

#include <QFileDialog>

namespace kelvra {

std::optional<QString> askWhereToSave(QWidget* parent, const QString& proposed) {
    QFileDialog dialog(parent, QStringLiteral("Сохранить файл"), proposed);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    dialog.selectFile(proposed);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front();
}

} // namespace kelvra
