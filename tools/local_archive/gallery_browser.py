#!/usr/bin/python3
"""Opens the member page of a running local archive in headless Chromium, logs
in through the form, checks the gallery and saves a screenshot of it.

  gallery_browser.py <service url> <user> <password> <other user> <output.png>

The service must run with --debug: the other member's photos are looked up
there, and none of them may be reachable by its address while logged in as
<user>. Prints every failed check; exit status 1 when there was one.
"""
import json
import sys
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PAGE_SIZE = 60
WIDTH = 1280


def records(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url + "/api/member-archive/debug/records", timeout=10) as reply:
        return json.load(reply)["records"]


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-proxy-server",
                     "--disable-dev-shm-usage", "--lang=zh-CN", f"--window-size={WIDTH},900"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def log_in(driver, url, user, password):
    driver.get(url + "/member")
    form = driver.find_element(By.CSS_SELECTOR, "form.login")
    form.find_element(By.NAME, "username").send_keys(user)
    form.find_element(By.NAME, "password").send_keys(password)
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    WebDriverWait(driver, 10).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "form[action='/member/logout']"))


def check_thumbnails(driver, failures):
    images = driver.find_elements(By.CSS_SELECTOR, "figure img")
    counts = [int(b.text) for b in driver.find_elements(By.CSS_SELECTOR, "nav b")]
    expected = sum(min(count, PAGE_SIZE) for count in counts)
    if not images:
        failures.append("the gallery shows no photo")
    if len(images) != expected:
        failures.append(f"{len(images)} thumbnails shown, the counts promise {expected}")
    # Thumbnails load lazily: each is brought into view before it is judged.
    for image in images:
        driver.execute_script("arguments[0].scrollIntoView()", image)
    WebDriverWait(driver, 15).until(
        lambda d: all(d.execute_script("return arguments[0].complete", i) for i in images))
    for image in images:
        if driver.execute_script("return arguments[0].naturalWidth", image) <= 0:
            failures.append("thumbnail did not load: " + image.get_attribute("src"))
    return len(images)


def screenshot(driver, output):
    driver.execute_script("window.scrollTo(0, 0)")
    height = driver.execute_script("return document.documentElement.scrollHeight")
    # The window's own bars take part of its height from the page.
    frame = driver.execute_script("return window.outerHeight - window.innerHeight")
    driver.set_window_size(WIDTH, min(max(height, 600), 6000) + frame)
    driver.save_screenshot(output)


def content_type_at(driver, address):
    driver.get(address)
    return driver.execute_script("return document.contentType")


def check_other_members_photos(driver, url, user, other, failures):
    stored = records(url)
    own = [r["local_id"] for r in stored if r["username"] == user]
    foreign = [r["local_id"] for r in stored if r["username"] == other and r["local_id"] not in own]
    if not own or not foreign:
        failures.append("both members need photos for this check")
        return
    quote = lambda local_id: urllib.parse.quote(local_id, safe="")
    if content_type_at(driver, f"{url}/member/thumb/{quote(own[0])}") != "image/jpeg":
        failures.append("the member's own thumbnail is not served as image/jpeg")
    for local_id in foreign:
        if content_type_at(driver, f"{url}/member/thumb/{quote(local_id)}") == "image/jpeg":
            failures.append(f"{other}'s photo {local_id} is reachable as {user}")


def main():
    url, user, password, other, output = sys.argv[1:6]
    failures = []
    driver = browser()
    try:
        log_in(driver, url, user, password)
        shown = check_thumbnails(driver, failures)
        screenshot(driver, output)
        check_other_members_photos(driver, url, user, other, failures)
    finally:
        driver.quit()
    for failure in failures:
        print("gallery check failed: " + failure, file=sys.stderr)
    print(f"{shown} thumbnails loaded; screenshot in {output}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
