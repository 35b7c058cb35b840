// The interface on a work folder without model files: the AI settings list which models are there
// and pick up a file added later; every page that uses a missing model says which one and where
// its file goes, in the user's language, and pages that only a missing model fills show their
// empty state with that notice.
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { closePage, installModels, openPage, suiteInstance, toastShown, until } from "./harness.mjs";
import { api, seedPhotos, servePictures } from "./library.mjs";
import { homePage, visit } from "./views.mjs";

const suite = suiteInstance();
const folder = () => join(suite.tesvani.dir, "weights");
const notice = (page) => page.getByTestId("model-notice");
// Screenshots for a person to look at, only when a folder is named for them.
const shot = (page, name) =>
  process.env.TESVANI_SCREENSHOTS ? page.screenshot({ path: join(process.env.TESVANI_SCREENSHOTS, `models-${name}.png`) }) : undefined;

async function noticeSays(page, text) {
  // The page left may still show its own notice for a moment: wait for this page's.
  const shown = await until(async () => {
    const first = notice(page).first();
    const said = (await first.count()) > 0 ? await first.innerText().catch(() => "") : "";
    return said.includes(text) ? said : "";
  }, `a notice saying "${text}"`);
  assert.ok(shown.includes(text), shown);
  assert.ok(shown.includes(`put it in ${folder()}`) || shown.includes(`请将文件放入 ${folder()}`), shown);
}

describe("missing models", () => {
  test("the AI settings list each model as installed or missing and pick up a file added later", async () => {
    const page = await homePage(suite.origin);
    await page.getByRole("button", { name: "Menu" }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const tab = (name) => page.locator(".preferences").getByRole("tab", { name }).click();
    await tab("AI Config");
    const row = (id) => page.locator(`[data-testid=model-list] tr[data-model=${id}]`);
    await row("image_feature").waitFor();
    for (const id of ["image_embedding", "text_embedding", "tokenizer", "tagger", "image_feature", "blur_detector"]) {
      assert.equal(await row(id).getAttribute("data-present"), "false", id);
      assert.match(await row(id).innerText(), /Missing/, id);
    }
    assert.match(await row("image_feature").innerText(), /image_feature\.onnx/);
    // The light face detector and the embedder are compiled in.
    for (const id of ["text_recognition", "face_detector", "face_embedder"]) assert.match(await row(id).innerText(), /Built in/, id);
    assert.ok((await page.getByTestId("model-list").innerText()).includes(`Put missing model files in ${folder()}`));
    await shot(page, "settings");

    installModels(suite.tesvani, ["image_feature.onnx"]);
    await tab("System");
    await tab("AI Config");
    await until(async () => (await row("image_feature").getAttribute("data-present")) === "true", "the added model listed");
    assert.match(await row("image_feature").innerText(), /Installed/);
    rmSync(join(folder(), "image_feature.onnx"));

    // A file that is there but does not load is listed as such, with the reason.
    writeFileSync(join(folder(), "image_embedding.onnx"), "not a model");
    assert.equal((await api(suite.tesvani.port, "GET", "/api/app/onnxruntime")).enabled, false);
    await tab("System");
    await tab("AI Config");
    await until(async () => (await row("image_embedding").innerText()).includes("Failed to load"), "the failed load listed");
    assert.notEqual((await row("image_embedding").locator(".model-load-error").innerText()).trim(), "");
    await shot(page, "settings-failed");
    rmSync(join(folder(), "image_embedding.onnx"));
    assert.deepEqual(page.errors, []);
    await closePage(page);
  });

  test("search and tagging say which model is missing, the persons page which face detector is used; content search matches words", async () => {
    await seedPhotos(suite.tesvani.port, 3, (i) => ({ description: i === 1 ? "a lake at dusk" : "street" }));
    const page = await homePage(suite.origin);

    await page.getByRole("button", { name: "Image Search" }).click();
    await noticeSays(page, "Image search needs the image feature model (image_feature.onnx), which is not installed");
    await shot(page, "image-search");
    await page.keyboard.press("Escape");

    await page.getByRole("combobox", { name: "search mode" }).selectOption("content");
    await noticeSays(page, "Search by meaning needs the text embedding model (text_embedding.onnx)");
    await page.getByRole("textbox", { name: "search" }).fill("lake");
    await page.getByRole("textbox", { name: "search" }).press("Enter");
    await until(async () => (await page.locator(".image-item").count()) === 1, "only the photo whose words match");
    assert.match(await notice(page).innerText(), /only photos whose words match are shown/);
    await shot(page, "content-search");

    await visit(page, "/home/tags");
    await noticeSays(page, "AI tagging needs the tagger model (tagger.onnx)");
    // Started anyway, the run is refused by name: nothing is sent off as begun.
    await page.getByRole("button", { name: "AI Tagging" }).click();
    await page.getByRole("menuitem", { name: "AI Tagging - All" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await toastShown(page, "AI tagging needs the tagger model (tagger.onnx), which is not installed");
    await shot(page, "tagging");
    // Faces are found by the light detector the program carries, and the persons page says so.
    await visit(page, "/home/person");
    const note = page.getByTestId("face-detector-note");
    await note.waitFor();
    const said = await note.innerText();
    assert.ok(said.includes("light face detector built into the program (fr_detect.onnx)"), said);
    assert.ok(said.includes(`yolov8n_face.onnx model, which is used once its file is in ${folder()}`), said);
    assert.equal(await notice(page).count(), 0);
    await shot(page, "persons");
    assert.deepEqual(page.errors, []);
    await closePage(page);

    // In Chinese the same notice reads in Chinese.
    const zh = await openPage("about:blank");
    await servePictures(zh);
    await zh.goto(`${suite.origin.url}/home?lng=zh-CN`);
    await zh.waitForURL(/\/home\/all/, { timeout: 60000 });
    await visit(zh, "/home/tags");
    await noticeSays(zh, "AI 打标需要打标模型（tagger.onnx），该模型未安装");
    await closePage(zh);
  });

  test("smart albums: each model tab says what is missing, execute is refused by name, similar groups show their empty state", async () => {
    // Two labels to run on, made as the page makes them.
    for (const name of ["sea", "hills"]) await api(suite.tesvani.port, "POST", "/api/virtual_directories", { name, parent_id: 0, type: "img_group" });
    const page = await homePage(suite.origin);
    await visit(page, "/home/group-ai");
    await page.getByTestId("group-ai-page").waitFor();
    // The similar groups come only from the image feature model: the empty state and the notice.
    await noticeSays(page, "Similar groups needs the image feature model (image_feature.onnx)");
    await page.locator(".view-empty-note").waitFor();
    await shot(page, "similar");

    await page.getByRole("tab", { name: "Group by image - Visual similarity" }).click();
    await noticeSays(page, "Grouping by image needs the image feature model (image_feature.onnx)");
    await page.getByRole("button", { name: "Execute classification", exact: true }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "OK" }).click();
    await toastShown(page, "needs the image feature model (image_feature.onnx), which is not installed");
    await shot(page, "execute");
    await until(async () => (await page.locator("[data-testid=classifying]").count()) === 0, "no job shown as running");

    // Grouping by meaning compares the stored vectors: it names no model.
    await page.getByRole("tab", { name: "Group by image - Visual semantics" }).click();
    await page.getByRole("tab", { name: "Group by image - Visual semantics", selected: true }).waitFor();
    assert.equal(await notice(page).count(), 0);
    await page.getByRole("tab", { name: "Classification", exact: true }).click();
    await noticeSays(page, "Smart classification needs the text embedding model (text_embedding.onnx)");

    await visit(page, "/home/duplicate");
    await page.getByRole("tab", { name: "Image duplicate" }).click();
    await noticeSays(page, "Similar groups needs the image feature model (image_feature.onnx)");
    await page.locator(".view-empty-note").waitFor();
    assert.deepEqual(page.errors, []);
    await closePage(page);

    const jobs = await api(suite.tesvani.port, "GET", "/api/images/cluster/by_image/status");
    assert.equal(jobs.running, false);

    // The server's refusal reads in the user's language too.
    const zh = await openPage("about:blank");
    await servePictures(zh);
    await zh.goto(`${suite.origin.url}/home?lng=zh-CN`);
    await zh.waitForURL(/\/home\/all/, { timeout: 60000 });
    await visit(zh, "/home/group-ai");
    await zh.getByRole("tab", { name: "以图分组 - 画面相似" }).click();
    await zh.getByRole("button", { name: "执行分类", exact: true }).click();
    await zh.getByRole("alertdialog").getByRole("button", { name: "确定" }).click();
    const refusal = await toastShown(zh, "按图片分组需要图像特征模型（image_feature.onnx），该模型未安装");
    await shot(zh, "execute-zh");
    assert.ok(refusal.text.includes(`请将文件放入 ${folder()}`));
    await closePage(zh);
  });
});
