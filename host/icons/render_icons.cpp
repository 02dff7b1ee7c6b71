// Build tool: renders the application icons from the logo.
//
//   kelvra_render_icons <logo.svg> <out dir>
//
// Writes 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.png (512 px) and icon.ico.
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

namespace {

// Draws the vector logo anew at each size instead of scaling one bitmap. The logo is stretched to
// fill the square, so one that is not square loses its proportions.
QImage render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so without this the uncovered pixels would be
    // noise.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, size, size));
    // The painter must let go of the image before it is returned.
    painter.end();
    return image;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kelvra_render_icons <logo.svg> <out dir>\n");
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "kelvra_render_icons: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    struct Target {
        int size;
        const char* name;
    };
    for (const Target t : {Target{32, "32x32.png"}, Target{128, "128x128.png"}, Target{256, "128x128@2x.png"},
                           Target{512, "icon.png"}}) {
        // The format follows from the file suffix, and the directory must already exist, as `save`
        // does not create it.
        if (!render(svg, t.size).save(out + "/" + t.name)) {
            std::fprintf(stderr, "kelvra_render_icons: cannot write %s\n", t.name);
            return 1;
        }
    }
    QImageWriter ico(out + "/icon.ico", "ico");
    // A failed ICO does not fail the build step: the PNGs stay and the exit code is 0.
    if (!ico.write(render(svg, 256)))
        std::fprintf(stderr, "kelvra_render_icons: no ICO writer here, icon.ico skipped\n");
    return 0;
}
