import "./app.css";
import { mount } from "svelte";
import App from "./App.svelte";
import { startPage } from "./lib/startup";

// The start-up calls go out first, so the core answers them while the page renders.
startPage();
mount(App, { target: document.getElementById("app")! });
