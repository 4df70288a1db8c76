#!/usr/bin/env python3
"""The "browser" of the sign-in tests: opens an address and follows what a
browser would: redirects (302, 303) and pages that submit a form by
themselves. Prints the last page's <h1> text (the sign-in result page's
title) and its first <p>, one per line.

  scripted_browser.py URL
"""
import html
import re
import sys
import urllib.error
import urllib.parse
import urllib.request


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **k):
        return None


def fetch(opener, url, data=None):
    req = urllib.request.Request(url, data=data)
    if data is not None:
        req.add_header("Content-Type", "application/x-www-form-urlencoded")
    try:
        r = opener.open(req, timeout=60)
        return r.status, dict(r.headers), r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode("utf-8", "replace")


def main():
    opener = urllib.request.build_opener(NoRedirect)
    url, data = sys.argv[1], None
    for _ in range(10):
        try:
            status, headers, body = fetch(opener, url, data)
        except (urllib.error.URLError, OSError) as e:
            print(f"no answer: {e}")
            return 1
        if status in (301, 302, 303, 307) and "Location" in headers:
            url, data = urllib.parse.urljoin(url, headers["Location"]), None
            continue
        form = re.search(r'<form[^>]*method="post"[^>]*action="([^"]*)"[^>]*>(.*?)</form>', body, re.S | re.I)
        if form and "submit()" in body:
            fields = re.findall(r'<input type="hidden" name="([^"]*)" value="([^"]*)">', form.group(2))
            url = urllib.parse.urljoin(url, html.unescape(form.group(1)))
            data = urllib.parse.urlencode([(html.unescape(k), html.unescape(v)) for k, v in fields]).encode()
            continue
        title = re.search(r"<h1>(.*?)</h1>", body, re.S)
        para = re.search(r"<p>(.*?)</p>", body, re.S)
        print(html.unescape(title.group(1)) if title else f"status {status}")
        print(html.unescape(para.group(1)) if para else "")
        return 0
    print("too many steps")
    return 1


if __name__ == "__main__":
    sys.exit(main())
