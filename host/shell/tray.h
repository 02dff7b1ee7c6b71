// The tray icon "main": tooltip "Kelvra Zav", the application icon, and the menu
// "Открыть Kelvra Zav" (id "show") / "Выйти" (id "quit"). A left click, counted when the button is
// released, shows the main window; every other gesture on the icon does nothing (the menu opens by
// the platform's own gesture).
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QIcon;

namespace kelvra {

class Tray final : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> showMainWindow;
        std::function<void()> quit;
    };

    Tray(const QIcon& icon, Actions actions);
    ~Tray() override;

    // Runs a menu item by id; unknown ids are ignored.
    void menuItem(const QString& id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Actions actions_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace kelvra
