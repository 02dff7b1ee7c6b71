// A small HTTP/1.1 server on 127.0.0.1 for updater tests, on its own thread. Each path answers with
// a fixed status and body, with or without Content-Length (without: the body ends when the
// connection closes), optionally held back until the test releases it.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvra::testing {

// Serves canned HTTP answers from a QTcpServer that lives on its own thread. Listening, reading
// and sending happen there; the constructor, destructor and release() hand their steps over
// through invokeMethod, while the route and hit tables are shared with the test under a mutex. A
// request goes from accept() through the header reader to answer(), which sends at once or parks
// the socket until release(). Set a route before the client asks for it, since an unknown path
// gets a 404.
class HttpFixture {
public:
    struct Route {
        int status = 200;
        QByteArray body;
        bool contentLength = true;
        bool held = false; // answer only after release()
    };

    HttpFixture() {
        thread_.setObjectName("http-fixture");
        server_ = std::make_unique<QTcpServer>();
        server_->moveToThread(&thread_);
        QObject::connect(
            server_.get(), &QTcpServer::newConnection, server_.get(), [this] { accept(); }, Qt::DirectConnection);
        thread_.start();
        bool listening = false;
        QMetaObject::invokeMethod(
            server_.get(),
            [&] {
                // Port 0 lets the system choose a free port. The blocking call returns only after
                // this has run, so the port and the result are set before the constructor reads
                // them.
                listening = server_->listen(QHostAddress::LocalHost, 0);
                port_ = server_->serverPort();
            },
            Qt::BlockingQueuedConnection);
        if (!listening) throw std::runtime_error("fixture cannot listen");
    }
    ~HttpFixture() {
        QMetaObject::invokeMethod(
            server_.get(),
            [this] {
                server_->close();
                for (QObject* c : server_->children()) delete c;
            },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        // A QThread must not be destroyed while it is still running.
        thread_.wait();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void set(const std::string& path, Route route) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    void release() {
        // Set before the flush is queued: a request handled in between is answered directly, and
        // one parked earlier is picked up by the flush. The flag stays set, so held routes answer
        // at once from then on.
        released_ = true;
        QMetaObject::invokeMethod(
            server_.get(), [this] { flushHeld(); }, Qt::QueuedConnection);
    }
    int hits(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }

private:
    void accept() {
        while (QTcpSocket* socket = server_->nextPendingConnection()) {
            socket->setParent(server_.get());
            // A request may arrive in several pieces, so the bytes collect here, shared with the
            // handler, until the blank line that ends the headers.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                const QByteArray line = buffer->left(buffer->indexOf("\r\n"));
                const QList<QByteArray> parts = line.split(' ');
                // "GET /a HTTP/1.1" splits into three parts and gives "/a"; a line without a space
                // falls back to "/".
                const std::string path = parts.size() > 1 ? parts[1].toStdString() : "/";
                buffer->clear();
                answer(socket, path);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void answer(QTcpSocket* socket, const std::string& path) {
        Route route;
        {
            std::lock_guard lock(mutex_);
            // Counted before the hold check and for unknown paths too, so a test can see that a
            // held request has arrived.
            ++hits_[path];
            auto it = routes_.find(path);
            if (it == routes_.end())
                route = Route{404, "not found", true, false};
            else
                route = it->second;
        }
        if (route.held && !released_) {
            held_.push_back({socket, route});
            return;
        }
        send(socket, route);
    }

    static void send(QTcpSocket* socket, const Route& route) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " Fixture\r\nConnection: close\r\n";
        // A 204 answer has no body, so it gets neither a length nor content.
        if (route.contentLength && route.status != 204)
            head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
        head += "\r\n";
        socket->write(head);
        if (route.status != 204) socket->write(route.body);
        // Pending bytes are written before the socket closes; the close is what ends the body when
        // no length was sent.
        socket->disconnectFromHost();
    }

    void flushHeld() {
        for (auto& [socket, route] : held_) send(socket, route);
        held_.clear();
    }

    QThread thread_;
    std::unique_ptr<QTcpServer> server_;
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> hits_;
    std::vector<std::pair<QTcpSocket*, Route>> held_; // fixture thread only
    std::atomic<bool> released_{false};
};

} // namespace kelvra::testing
