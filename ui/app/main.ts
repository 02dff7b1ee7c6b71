import "../assets/theme.css";
import { mount } from "svelte";
import App from "./App.svelte";
import { loadPopoutView, startMainWindowServices } from "../media/parts";
import { wireChatServices } from "./chatServices";

const target = document.getElementById("app");
if (!target) throw new Error("mount element #app is missing");

const streamKey = new URLSearchParams(window.location.search).get("popout");
if (streamKey) {
  // A stream pop-out window: only its view, no sign-in, no pop-out manager, no ink host.
  void loadPopoutView().then((View) => mount(View, { target, props: { streamKey } }));
} else {
  wireChatServices();
  mount(App, { target });
  startMainWindowServices();
}
