#include "shell/tray.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>
#include <QWidget>

namespace kelvra {
namespace {

// The widget an XEmbed tray shows the icon in. Qt reports a left button *press* there as a click;
// we count the release instead, so the filter watches this widget's mouse events directly.
bool isTrayIconWidget(QObject* o) {
    return o->isWidgetType() && qstrcmp(o->metaObject()->className(), "QSystemTrayIconSys") == 0;
}

bool trayIconWidgetExists() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (isTrayIconWidget(w)) return true;
    }
    return false;
}

} // namespace

Tray::Tray(const QIcon& icon, Actions actions)
    : actions_(std::move(actions)), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>(icon)) {
    QAction* show = menu_->addAction(QStringLiteral("Открыть Kelvra Zav"));
    show->setObjectName(QStringLiteral("show"));
    QAction* quit = menu_->addAction(QStringLiteral("Выйти"));
    quit->setObjectName(QStringLiteral("quit"));
    connect(menu_.get(), &QMenu::triggered, this, [this](QAction* a) { menuItem(a->objectName()); });

    icon_->setObjectName(QStringLiteral("main"));
    icon_->setToolTip(QStringLiteral("Kelvra Zav"));
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Status-notifier hosts report a finished click as Trigger; XEmbed icons are handled by the
        // release filter below, so their press-time Trigger is ignored.
        if (reason == QSystemTrayIcon::Trigger && !trayIconWidgetExists() && actions_.showMainWindow)
            actions_.showMainWindow();
    });
    qApp->installEventFilter(this);
    icon_->show();
}

Tray::~Tray() {
    qApp->removeEventFilter(this);
    icon_->hide();
}

void Tray::menuItem(const QString& id) {
    if (id == QLatin1String("show")) {
        if (actions_.showMainWindow) actions_.showMainWindow();
    } else if (id == QLatin1String("quit")) {
        if (actions_.quit) actions_.quit();
    }
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && isTrayIconWidget(watched)) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && actions_.showMainWindow) actions_.showMainWindow();
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kelvra
