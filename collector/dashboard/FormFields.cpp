// Form decoding on its own: the pages and signing in read fields the same way.
#include "FormFields.h"

#include <QUrl>

namespace FormFields {

QUrlQuery parse(QByteArray encoded)
{
    encoded.replace('+', "%20");
    return QUrlQuery(QString::fromLatin1(encoded));
}

QString value(const QUrlQuery &fields, const QString &name)
{
    return fields.queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace FormFields
