// Runs batches of the miner's WGSL kernel on a WebGPU device, set up the way the daemon's GPU
// context is (module "sha256d", layout "vesks-miner-bgl", pipeline "vesks-miner-pipeline", the
// buffers "params", "out" and "readback"), and prints what each batch read back.
//
// usage: node run_kernel.mjs REQUEST.json
//   REQUEST: {"wgsl": "...", "batches": [{"params": [22 words], "workgroups": n}, ...]}
//   stdout:  {"adapter": {...}, "results": [{"found": w, "best": w, "best2": w}, ...]}
//            or {"error": "..."} with exit status 1.
//
// A machine without a GPU has two software ways in: Mesa's Vulkan driver (lavapipe), which Dawn
// accepts only from Mesa releases newer than Debian 12's, and Mesa's OpenGL ES driver (llvmpipe)
// through a surfaceless EGL display, which Dawn offers in compatibility mode.
import { readFileSync } from 'node:fs';

process.env.EGL_PLATFORM ??= 'surfaceless';
const { create, globals } = await import('webgpu');
Object.assign(globalThis, globals);

function fail(message) {
  process.stdout.write(JSON.stringify({ error: message }) + '\n');
  process.exit(1);
}

// Compatibility mode caps workgroups at 128 invocations by default; the kernel needs 256.
const kLimits = { maxComputeWorkgroupSizeX: 256, maxComputeInvocationsPerWorkgroup: 256 };

async function openDevice() {
  const tries = [
    { backend: 'Vulkan', flags: ['backend=vulkan'], options: { powerPreference: 'high-performance' } },
    { backend: 'OpenGL ES', flags: ['backend=opengles'], options: { featureLevel: 'compatibility' } },
  ];
  for (const { backend, flags, options } of tries) {
    const adapter = await create(flags).requestAdapter(options);
    if (!adapter) continue;
    for (const [name, value] of Object.entries(kLimits)) {
      if (adapter.limits[name] < value) fail(`adapter allows ${name} ${adapter.limits[name]}, below ${value}`);
    }
    const device = await adapter.requestDevice({ label: 'vesks-miner', requiredLimits: kLimits });
    const { vendor, architecture, device: name, description } = adapter.info;
    return { device, info: { backend, vendor, architecture, device: name, description } };
  }
  fail('no WebGPU adapter: neither Vulkan nor OpenGL ES offered one');
}

// Runs `work` and fails with every validation error it raised.
async function validated(what, work) {
  device.pushErrorScope('validation');
  const value = await work();
  const error = await device.popErrorScope();
  if (error) fail(`${what}: ${error.message}`);
  return value;
}

const request = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const { device, info } = await openDevice();
const uncaptured = [];
device.onuncapturederror = (e) => uncaptured.push(e.error.message);

const { pipeline, bindGroup, params, out, readback } = await validated('setting up', async () => {
  const module = device.createShaderModule({ label: 'sha256d', code: request.wgsl });
  const compiled = await module.getCompilationInfo();
  const errors = compiled.messages.filter((m) => m.type === 'error');
  if (errors.length) fail(`the kernel does not compile: ${errors.map((m) => `${m.lineNum}:${m.linePos} ${m.message}`).join('; ')}`);
  const layout = device.createBindGroupLayout({
    label: 'vesks-miner-bgl',
    entries: [
      { binding: 0, visibility: GPUShaderStage.COMPUTE, buffer: { type: 'read-only-storage' } },
      { binding: 1, visibility: GPUShaderStage.COMPUTE, buffer: { type: 'storage' } },
    ],
  });
  const pipeline = device.createComputePipeline({
    label: 'vesks-miner-pipeline',
    layout: device.createPipelineLayout({ bindGroupLayouts: [layout] }),
    compute: { module, entryPoint: 'main' },
  });
  const params = device.createBuffer({ label: 'params', size: 88, usage: GPUBufferUsage.STORAGE | GPUBufferUsage.COPY_DST });
  const out = device.createBuffer({
    label: 'out',
    size: 12,
    usage: GPUBufferUsage.STORAGE | GPUBufferUsage.COPY_DST | GPUBufferUsage.COPY_SRC,
  });
  const readback = device.createBuffer({ label: 'readback', size: 12, usage: GPUBufferUsage.MAP_READ | GPUBufferUsage.COPY_DST });
  const bindGroup = device.createBindGroup({
    layout,
    entries: [
      { binding: 0, resource: { buffer: params } },
      { binding: 1, resource: { buffer: out } },
    ],
  });
  return { pipeline, bindGroup, params, out, readback };
});

const results = [];
for (const [i, batch] of request.batches.entries()) {
  if (batch.params.length !== 22) fail(`batch ${i}: params holds ${batch.params.length} words, not 22`);
  const words = await validated(`batch ${i}`, async () => {
    device.queue.writeBuffer(params, 0, new Uint32Array(batch.params));
    device.queue.writeBuffer(out, 0, new Uint32Array([0xffffffff, 0xffffffff, 0xffffffff]));
    const encoder = device.createCommandEncoder();
    const pass = encoder.beginComputePass();
    pass.setPipeline(pipeline);
    pass.setBindGroup(0, bindGroup);
    pass.dispatchWorkgroups(batch.workgroups, 1, 1);
    pass.end();
    encoder.copyBufferToBuffer(out, 0, readback, 0, 12);
    device.queue.submit([encoder.finish()]);
    await readback.mapAsync(GPUMapMode.READ);
    const words = new Uint32Array(readback.getMappedRange().slice(0));
    readback.unmap();
    return words;
  });
  results.push({ found: words[0], best: words[1], best2: words[2] });
}
if (uncaptured.length) fail(`GPU errors: ${uncaptured.join('; ')}`);
device.destroy();
process.stdout.write(JSON.stringify({ adapter: info, results }) + '\n');
