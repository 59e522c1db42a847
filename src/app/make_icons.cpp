// Paints Prendle's icon (a disk platter with an arrow lifting a file off it) at the sizes
// the hicolor theme asks for: FOLDER/NxN/apps/prendle.png. Drawn, not committed, so the
// icon stays one source at every size.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

QImage paintIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 256.0, size / 256.0);

    // Background: a rounded square in a deep blue.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x3a, 0x68));
    painter.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);

    // The platter, its hub and a track.
    painter.setBrush(QColor(0xd8, 0xde, 0xe8));
    painter.drawEllipse(QPointF(112, 140), 84, 84);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0x9a, 0xa6, 0xb8), 6));
    painter.drawEllipse(QPointF(112, 140), 56, 56);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x3a, 0x68));
    painter.drawEllipse(QPointF(112, 140), 16, 16);

    // A file being lifted out: a page with a folded corner and an arrow up.
    QPainterPath page;
    page.moveTo(150, 40);
    page.lineTo(196, 40);
    page.lineTo(222, 66);
    page.lineTo(222, 132);
    page.lineTo(150, 132);
    page.closeSubpath();
    painter.setBrush(QColor(0xff, 0xff, 0xff));
    painter.setPen(QPen(QColor(0x1f, 0x3a, 0x68), 6));
    painter.drawPath(page);
    QPainterPath arrow;
    arrow.moveTo(186, 62);
    arrow.lineTo(208, 90);
    arrow.lineTo(194, 90);
    arrow.lineTo(194, 120);
    arrow.lineTo(178, 120);
    arrow.lineTo(178, 90);
    arrow.lineTo(164, 90);
    arrow.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2e, 0xa0, 0x4a));
    painter.drawPath(arrow);
    painter.end();
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString sizeFolder = folder + QString("/%1x%1/apps").arg(size);
        if (!QDir().mkpath(sizeFolder) || !paintIcon(size).save(sizeFolder + "/prendle.png")) {
            std::fprintf(stderr, "cannot write the %dx%d icon below %s\n", size, size, argv[1]);
            return 1;
        }
    }
    return 0;
}
