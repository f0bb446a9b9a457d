// Renders the scalable icon at the sizes the window and the panels use, at build time, so
// that the program needs no SVG support of its own to show its icon: a PNG of each size for
// the desktop, and its pixels as they are (premultiplied ARGB32, this machine's byte order)
// for the program, which then has nothing to decode while its window opens.
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ICON.svg OUTDIR SIZE...\n", argv[0]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0 || size > 1024) {
            std::fprintf(stderr, "%s: bad size %s\n", argv[0], argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter);
        painter.end();
        const QString out =
            QStringLiteral("%1/glimberry-%2.png").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        if (!image.save(out, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(out));
            return 1;
        }
        QFile raw(
            QStringLiteral("%1/glimberry-%2.argb").arg(QString::fromLocal8Bit(argv[2])).arg(size));
        const auto bytes = static_cast<qint64>(image.sizeInBytes());
        if (!raw.open(QIODevice::WriteOnly) ||
            raw.write(reinterpret_cast<const char *>(image.constBits()), bytes) != bytes) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(raw.fileName()));
            return 1;
        }
    }
    return 0;
}
