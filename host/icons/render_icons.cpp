// Build tool: renders the application icons from the logo.
//
//   kelvra_render_icons <logo.svg> <out dir>            the program's own set
//   kelvra_render_icons <logo.svg> <out dir> <size>...  one <size>x<size>.png each (packages' icon themes)
//
// The program's set: 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.png (512 px) and icon.ico.
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

namespace {

// Draws the logo into a fresh size x size image. The target rectangle covers the whole square, so
// the drawing is scaled to fill it whatever its own dimensions are.
QImage render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory; without this fill, pixels the logo leaves untouched
    // would be garbage instead of transparent.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, size, size));
    // The painter must let go of the image before it is returned.
    painter.end();
    return image;
}

} // namespace

// Exits with 2 on wrong usage and 1 when the logo cannot be read or a PNG is refused or not
// written. The output directory must already exist, since saving does not create it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: kelvra_render_icons <logo.svg> <out dir> [size...]\n");
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "kelvra_render_icons: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    if (argc > 3) {
        for (int i = 3; i < argc; ++i) {
            bool ok = false;
            const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
            const QString name = QStringLiteral("%1x%1.png").arg(size);
            // The tests run left to right, so a bad size is refused before anything is rendered:
            // "48" gives 48x48.png, while "4" or "abc" ends the run. Files written for earlier
            // sizes stay.
            if (!ok || size < 8 || size > 1024 || !render(svg, size).save(out + "/" + name)) {
                std::fprintf(stderr, "kelvra_render_icons: cannot write a %s px icon\n", argv[i]);
                return 1;
            }
        }
        return 0;
    }
    struct Target {
        int size;
        const char* name;
    };
    for (const Target t : {Target{32, "32x32.png"}, Target{128, "128x128.png"}, Target{256, "128x128@2x.png"},
                           Target{512, "icon.png"}}) {
        if (!render(svg, t.size).save(out + "/" + t.name)) {
            std::fprintf(stderr, "kelvra_render_icons: cannot write %s\n", t.name);
            return 1;
        }
    }
    QImageWriter ico(out + "/icon.ico", "ico");
    // Unlike the PNGs, a failed ICO is only reported and the exit code stays 0. 256 px is the
    // largest size an ICO entry can have.
    if (!ico.write(render(svg, 256)))
        std::fprintf(stderr, "kelvra_render_icons: no ICO writer here, icon.ico skipped\n");
    return 0;
}
