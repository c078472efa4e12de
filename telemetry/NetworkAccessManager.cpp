#include "telemetry/NetworkAccessManager.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>

QNetworkAccessManager *NetworkAccessManager::s_Instance = nullptr;

QNetworkAccessManager *NetworkAccessManager::SharedInstance()
{
    if (!s_Instance) {
        // The proxy the system names, as the platform's own programs use it: Internet Settings
        // and WinHTTP on Windows, https_proxy, http_proxy and no_proxy elsewhere. Loopback
        // addresses are always reached directly.
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        s_Instance = new QNetworkAccessManager;
        qAddPostRoutine(DestroySharedInstance);
    }
    return s_Instance;
}

// Runs as the application object goes, after the window and every request's owner: the
// manager's network thread must end before the process tears down the libraries it uses.
void NetworkAccessManager::DestroySharedInstance()
{
    delete s_Instance;
    s_Instance = nullptr;
}
